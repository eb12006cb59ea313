// The compiled part of Asio's TLS streams (over OpenSSL), built once here; see
// asio_library.cpp. Only programs that use TLS pull this object in, and with
// it libssl.
#include <boost/asio/ssl/impl/src.hpp>
