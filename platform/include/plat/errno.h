/*
 * Error numbers the host lacks. Everything else is used by its host name and value.
 * The client library turns these into host errors a Linux program understands.
 */
#ifndef PLAT_ERRNO_H
#define PLAT_ERRNO_H

#include <errno.h>

#define EMSGOVERRUN 309  /* a bounded copy would run past the client's buffer */
#define EENDIAN     313  /* the client has the other byte order */

#ifndef ERESTART
#define ERESTART 85
#endif

#endif
