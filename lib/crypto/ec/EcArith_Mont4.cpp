// The point arithmetic of EcArith.h on Montgomery fields of 4 limbs (primes up to 256 bits).
#include "crypto/ec/EcArithOn.h"

namespace zavora::ec {

template struct EcOn<MontField<4>>;

}  // namespace zavora::ec
