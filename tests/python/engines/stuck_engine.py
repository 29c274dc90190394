"""A stand-in whisper.cpp for exit tests, whose decode does not end."""

# A stand-in whisper.cpp whose decode does not end (it sleeps without the interpreter lock, as
# the library decodes), put in place of pywhispercpp; the rest is the real backend. A test may
# put another decode in place between the two halves. A model loaded from "probe.bin" decodes
# nothing at once.
STAND_IN_ENGINE = """
import os, sys, threading, time, types
inside, gate_closed = threading.Event(), threading.Event()
class Model:
    def __init__(self, **kwargs):
        self.path = kwargs.get("model")
    def get_params(self):
        return {}
    def transcribe(self, audio, **params):
        if self.path == "probe.bin":
            return []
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

# After START_DECODE: a daemon thread that decodes on a probe model until the exit's wait closes
# the gate to it; then `gate_closed` is set and the line "gate closed" written, the wait under way.
GATE_PROBE = """
def probe_gate():
    try:
        probe = WhispercppBackend(model_path="probe.bin")
        probe.load()
        while True:
            probe.transcribe(np.zeros(16000, np.float32))
            time.sleep(0.005)
    except SystemExit:
        gate_closed.set()
        os.write(1, b"gate closed\\n")
        raise
threading.Thread(target=probe_gate, daemon=True).start()
"""
