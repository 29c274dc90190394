# A module that exposes the helper layer to the Python tests; never installed.
velmora_add_pymodule(velmora_testing NO_INSTALL SOURCES testing/velmora_testing.cc)
# The scripted fake audio library, installed in place of PortAudio by the audio tests.
velmora_add_pymodule(velmora_fake_audio NO_INSTALL SOURCES testing/velmora_fake_audio.cc
                     LIBS velmora_audio_fake)
