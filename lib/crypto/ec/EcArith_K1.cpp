// The point arithmetic of EcArith.h on the secp256k1 field.
#include "crypto/ec/EcArithOn.h"

namespace zavora::ec {

template struct EcOn<K1Field>;

}  // namespace zavora::ec
