# Third-party dependencies. Debian packages are found through pkg-config or CMake
# config files; ONNX Runtime and whisper.cpp come from the cache that
# scripts/setup.sh fills.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

if(DEFINED ENV{OMVI_DEPS_CACHE})
  set(_omvi_cache_default "$ENV{OMVI_DEPS_CACHE}")
else()
  set(_omvi_cache_default "$ENV{HOME}/.cache/omvi-deps")
endif()
set(OMVI_DEPS_CACHE "${_omvi_cache_default}" CACHE PATH "Where scripts/setup.sh unpacked ONNX Runtime and whisper.cpp")

# ONNX Runtime (C/C++ API)
set(_ort ${OMVI_DEPS_CACHE}/onnxruntime)
if(NOT EXISTS ${_ort}/lib/libonnxruntime.so)
  message(FATAL_ERROR "ONNX Runtime not found in ${_ort}: run scripts/setup.sh first")
endif()
add_library(omvi_onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(omvi_onnxruntime PROPERTIES
  IMPORTED_LOCATION ${_ort}/lib/libonnxruntime.so
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_INCLUDE_DIRECTORIES ${_ort}/include)
add_library(omvi::onnxruntime ALIAS omvi_onnxruntime)

# whisper.cpp with ggml
set(_wh ${OMVI_DEPS_CACHE}/whisper)
if(NOT EXISTS ${_wh}/lib/libwhisper.so)
  message(FATAL_ERROR "whisper.cpp not found in ${_wh}: run scripts/setup.sh first")
endif()
add_library(omvi_whisper INTERFACE)
target_link_libraries(omvi_whisper INTERFACE
  ${_wh}/lib/libwhisper.so ${_wh}/lib/libggml.so ${_wh}/lib/libggml-base.so ${_wh}/lib/libggml-cpu.so)
target_include_directories(omvi_whisper INTERFACE ${_wh}/include)
target_link_options(omvi_whisper INTERFACE "LINKER:-rpath,${_wh}/lib")
add_library(omvi::whisper ALIAS omvi_whisper)

# Boost 1.81 (Asio, Beast): header libraries, but their non-template parts are
# compiled once, in omvi::core (src/core/asio_library.cpp and
# asio_tls_library.cpp), instead of in every unit that includes them. Every
# unit must see the same definitions, so they come with this target; a target
# that includes Asio or Beast links omvi::core as well.
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)
add_library(omvi_boost INTERFACE)
target_link_libraries(omvi_boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(omvi_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
add_library(omvi::boost ALIAS omvi_boost)

find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)

# Debian libraries through pkg-config, each as PkgConfig::<NAME>
foreach(spec IN ITEMS
    "GTK gtk+-3.0" "WEBKIT webkit2gtk-4.1" "APPINDICATOR ayatana-appindicator3-0.1"
    "NOTIFY libnotify" "SECRET libsecret-1" "PULSE libpulse" "X11 x11" "XTST xtst" "XEXT xext"
    "SOXR soxr" "SAMPLERATE samplerate" "KISSFFT kissfft-float"
    "AVFORMAT libavformat" "AVCODEC libavcodec" "AVUTIL libavutil" "SWRESAMPLE libswresample" "ICU_UC icu-uc"
    "SODIUM libsodium" "BROTLIDEC libbrotlidec" "BROTLIENC libbrotlienc" "LIBZIP libzip"
    "SPEEXDSP speexdsp" "WEBRTC_APM webrtc-audio-processing" "SOUNDTOUCH soundtouch")
  separate_arguments(spec)
  list(GET spec 0 _name)
  list(GET spec 1 _module)
  pkg_check_modules(${_name} REQUIRED IMPORTED_TARGET GLOBAL ${_module})
endforeach()

# GoogleTest and Google Benchmark
if(OMVI_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(OMVI_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
