#pragma once
// The certificate bundle generated at build time from the system's public CA certificates.
#include <string_view>

std::string_view x509_crt_bundle_bytes();
