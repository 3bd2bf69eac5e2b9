#pragma once

namespace gn {
// Process-wide, once-only initialisation of OpenSSL, libssh2 and libgit2.
void libgit2_init_once();
}  // namespace gn
