// The point arithmetic of EcArith.h on Montgomery fields of 9 limbs: primes up to
// 576 bits, and the sizes that no other field takes.
#include "crypto/ec/EcArithOn.h"

namespace zavora::ec {

template struct EcOn<MontField<9>>;

}  // namespace zavora::ec
