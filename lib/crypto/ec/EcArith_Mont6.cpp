// The point arithmetic of EcArith.h on Montgomery fields of 6 limbs (primes up to 384 bits).
#include "crypto/ec/EcArithOn.h"

namespace zavora::ec {

template struct EcOn<MontField<6>>;

}  // namespace zavora::ec
