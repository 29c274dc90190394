"""A stand-in whisper.cpp for exit tests, whose decode does not end."""

# A stand-in whisper.cpp whose decode does not end (it sleeps without the interpreter lock, as
# the library decodes), put in place of pywhispercpp; the rest is the real backend. A test may
# put another decode in place between the two halves.
STAND_IN_ENGINE = """
import os, sys, threading, time, types
inside = threading.Event()
class Model:
    def __init__(self, **kwargs):
        pass
    def get_params(self):
        return {}
    def transcribe(self, audio, **params):
        inside.set()
        time.sleep(120)
        return []
package = types.ModuleType("pywhispercpp")
package.__path__ = []
module = types.ModuleType("pywhispercpp.model")
module.Model = Model
package.model = module
sys.modules.update({"pywhispercpp": package, "pywhispercpp.model": module})
"""
START_DECODE = """
import numpy as np
from quarlo_whisper.engines.whispercpp_backend import WhispercppBackend
backend = WhispercppBackend(model_path="stand-in.bin")
backend.load()
threading.Thread(target=backend.transcribe, args=(np.zeros(16000, np.float32),),
                 daemon=True).start()
assert inside.wait(30)
"""
STUCK_ENGINE = STAND_IN_ENGINE + START_DECODE
