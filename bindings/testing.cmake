# A module that exposes the helper layer to the Python tests; never installed.
velmora_add_pymodule(velmora_testing NO_INSTALL SOURCES testing/velmora_testing.cc)
