// The point arithmetic of EcArith.h on Montgomery fields of 8 limbs (primes up to 512 bits).
#include "crypto/ec/EcArithOn.h"

namespace zavora::ec {

template struct EcOn<MontField<8>>;

}  // namespace zavora::ec
