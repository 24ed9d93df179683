// The crypto framework's algorithm descriptors, until the software crypto driver defines them.
// Weak: its definitions replace these.
#include "sys/standin/cryptofw_xform.h"

// Defines constant descriptors for ciphers, authenticators and one compressor: a number, a name
// and the sizes a caller needs, with no code that runs an algorithm. Each is a weak symbol with C
// linkage, so a strong definition of the same name wins at link time.
#define WEAK __attribute__((weak))

extern "C" {

WEAK extern const struct enc_xform enc_xform_des = {1, "DES", 8, 8, 8};
WEAK extern const struct enc_xform enc_xform_3des = {2, "3DES", 8, 24, 24};
// Key limits are in bytes, so 5 to 56 means 40 to 448 bits.
WEAK extern const struct enc_xform enc_xform_blf = {3, "Blowfish", 8, 5, 56};
WEAK extern const struct enc_xform enc_xform_cast5 = {4, "CAST-128", 8, 5, 16};
WEAK extern const struct enc_xform enc_xform_skipjack = {5, "Skipjack", 8, 10, 10};
WEAK extern const struct enc_xform enc_xform_rijndael128 = {11, "Rijndael-128/AES", 16, 8, 32};
WEAK extern const struct enc_xform enc_xform_arc4 = {12, "ARC4", 1, 1, 32};
WEAK extern const struct enc_xform enc_xform_null = {17, "NULL", 4, 0, 256};

// Of the 16-byte hash only 12 bytes are kept, the 96 bits in the symbol's name.
WEAK extern const struct auth_hash auth_hash_hmac_md5_96 = {6, "HMAC-MD5", 16, 16, 12, 0};
WEAK extern const struct auth_hash auth_hash_hmac_sha1_96 = {7, "HMAC-SHA1", 20, 20, 12, 0};
WEAK extern const struct auth_hash auth_hash_hmac_ripemd_160_96 = {8, "HMAC-RIPEMD-160", 20, 20, 12, 0};
WEAK extern const struct auth_hash auth_hash_key_md5 = {9, "Keyed MD5", 0, 16, 16, 0};
WEAK extern const struct auth_hash auth_hash_key_sha1 = {10, "Keyed SHA1", 0, 20, 20, 0};
WEAK extern const struct auth_hash auth_hash_md5 = {13, "MD5", 0, 16, 16, 0};
WEAK extern const struct auth_hash auth_hash_sha1 = {14, "SHA1", 0, 20, 20, 0};
// The three SHA-2 entries share type 15, so the type alone cannot tell them apart; their key sizes
// of 32, 48 and 64 bytes do.
WEAK extern const struct auth_hash auth_hash_hmac_sha2_256 = {15, "HMAC-SHA2", 32, 32, 12, 0};
WEAK extern const struct auth_hash auth_hash_hmac_sha2_384 = {15, "HMAC-SHA2-384", 48, 48, 12, 0};
WEAK extern const struct auth_hash auth_hash_hmac_sha2_512 = {15, "HMAC-SHA2-512", 64, 64, 12, 0};
WEAK extern const struct auth_hash auth_hash_null = {16, "NULL-HMAC", 0, 0, 12, 4};
WEAK extern const struct auth_hash auth_hash_aes_xcbc_mac = {19, "AES-XCBC-MAC", 16, 16, 12, 0};

WEAK extern const struct comp_algo comp_algo_deflate = {18, "Deflate", 90};

}
