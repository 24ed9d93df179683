// One request and its reply on a short-lived connection to one of usbsim's service paths.
#ifndef PERIPH_SERVICE_CALL_H
#define PERIPH_SERVICE_CALL_H

#include <vector>

#include "platform/periph/wire.h"

namespace periph {

// Returns the reply status (0 or an errno value); ENOENT/ECONNREFUSED when the service is absent.
int service_call(const char *service, uint32_t op, const wire::Writer &w, std::vector<uint8_t> *out = nullptr);
// The same on an open connection.
int call_on(int fd, uint32_t op, const wire::Writer &w, std::vector<uint8_t> *out = nullptr);

}  // namespace periph

#endif
