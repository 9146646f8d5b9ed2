// The client handshake target with server verification on.
#define ZV_FUZZ_TLS_VERIFY 1
#include "fuzz_tls_client.cpp"
