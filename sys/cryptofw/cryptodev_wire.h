/*
 * The records of /dev/crypto's device controls as they travel in a client's message (little-
 * endian, behind the 16-byte devctl header): the commands, the three argument records and the
 * data laid out behind them. Keys, IVs, MACs, payloads and key-operation parameters travel in
 * the same message, right after the record; results are written back in place. Plain C.
 */
#ifndef SYS_CRYPTOFW_CRYPTODEV_WIRE_H
#define SYS_CRYPTOFW_CRYPTODEV_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include "plat/byteorder.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_DEV_NEW_SESSION   0xc0206365u
#define CRYPTO_DEV_FREE_SESSION  0x80046366u
#define CRYPTO_DEV_CRYPT         0xc0206367u
#define CRYPTO_DEV_KEY_OP        0xc0506368u
#define CRYPTO_DEV_ASYM_FEATURES 0x40046369u
#define CRYPTO_DEV_EMBED_QUERY   0xc0100503u

/* crypto_session_args, 32 bytes. The keys follow the record; a nonzero key pointer holds the
   message offset of its key (as the client library places embedded regions). */
#define CSA_CIPHER    0  /* u32 cipher number, 0 none */
#define CSA_MAC       4  /* u32 MAC number, 0 none */
#define CSA_KEYLEN    8  /* u32 cipher key bytes */
#define CSA_KEY       12 /* u32 cipher key pointer */
#define CSA_MACKEYLEN 16 /* u32 MAC key bytes */
#define CSA_MACKEY    20 /* u32 MAC key pointer */
#define CSA_SES       24 /* u32 out: the session number */
#define CSA_SIZES     28 /* u32 out: cipher block size << 16 | MAC length */
#define CSA_LEN       32

/* crypto_op_args, 32 bytes, then the IV (when its pointer is nonzero), the MAC area (when its
   pointer is nonzero) and the payload. */
#define COP_SES        0  /* u32 session number */
#define COP_OP         8  /* u16: 1 encrypt, anything else decrypt */
#define COP_FLAGS      10 /* u16: COP_F_BATCH */
#define COP_LEN        12 /* u32 payload bytes */
#define COP_SRC        16 /* u32 not used */
#define COP_DST        20 /* u32 not used */
#define COP_MAC        24 /* u32 nonzero: a MAC area is present */
#define COP_IV         28 /* u32 nonzero: an IV is present */
#define COP_LEN_RECORD 32
#define COP_ENCRYPT    1
#define COP_F_BATCH    0x0008

/* The largest payload of one request. */
#define CRYPTODEV_MAX_PAYLOAD 262140u

/* crypto_keyop_args, 80 bytes, then the input parameters back to back (each rounded up to
   whole bytes); the output parameters are written after them. */
#define CKO_OP          0  /* u32 operation */
#define CKO_STATUS      4  /* u32 out: 0 or an errno */
#define CKO_IPARAMS     8  /* u16 input parameters */
#define CKO_OPARAMS     10 /* u16 output parameters */
#define CKO_PARAM       16 /* 8 slots: u32 pointer (not used), u32 length in bits */
#define CKO_PARAM_SLOT  8
#define CKO_PARAM_NBITS 4
#define CKO_NPARAMS     8
#define CKO_LEN         80

/* The embedded-pointer query's record (behind the devctl header): the command, the argument's
   length, the number of answer pairs, then the pairs and a copy of the command's argument. */
#define CEQ_DCMD     0
#define CEQ_NPAIRS   8
#define CEQ_PAIRS    16
#define CEQ_PAIR_LEN 8

#ifdef __cplusplus
}
#endif

#endif
