# Builds for 32-bit x86 on a 64-bit Debian host: the multilib compiler with
# -m32 and the i386 development packages of Debian's multiarch layout
# (scripts/deps.sh installs them). The host runs the programs directly, so
# this is not set up as a cross build: tests are discovered and run as usual.
#
# Floating point uses SSE2 rather than the x87 unit. On x87 every
# intermediate is kept in 80 bits, so the same expression rounds differently
# than on a 64-bit machine: the science core's results would no longer be the
# same bits wherever it runs (two users' results of one unit are compared),
# and the client's own arithmetic (the progress percentage, the performance
# fraction) would differ by a unit in the last place from the 64-bit build.
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
# Library and package-configuration searches look in /usr/lib/i386-linux-gnu,
# so that find_package picks the i386 builds of libbz2, OpenSSL and
# GoogleTest rather than the host's; FindOpenSSL asks pkg-config first.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
