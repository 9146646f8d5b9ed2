// The point arithmetic of EcArith.h on Montgomery fields of 5 limbs (primes up to 320 bits).
#include "crypto/ec/EcArithOn.h"

namespace zavora::ec {

template struct EcOn<MontField<5>>;

}  // namespace zavora::ec
