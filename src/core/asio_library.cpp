// The compiled parts of Asio and Beast (scheduler, reactor, error categories,
// HTTP parser, WebSocket framing), built once here for the whole program.
// omvi::boost defines BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION for every unit that uses them, so those
// units only declare these functions instead of compiling them again each.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
