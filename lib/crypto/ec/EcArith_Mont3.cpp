// The point arithmetic of EcArith.h on Montgomery fields of 3 limbs (primes up to 192 bits).
#include "crypto/ec/EcArithOn.h"

namespace zavora::ec {

template struct EcOn<MontField<3>>;

}  // namespace zavora::ec
