"""velmora_engine.utils.gpu_probe against a stand-in NVML library built for the tests."""

import logging
import os
import pathlib
import shutil
import subprocess

import pytest

from velmora_engine.utils import gpu_probe

GIB = 1 << 30
FAKE_SOURCE = pathlib.Path(__file__).with_name("fake_nvml.c")
PREFIX = "GPU detection failed or no GPU found: "


@pytest.fixture(scope="session")
def fake_nvml_library(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.fail("a C compiler (cc) is needed to build the stand-in NVML library")
    out = tmp_path_factory.mktemp("nvml") / "libfake_nvml.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(out), str(FAKE_SOURCE)], check=True)
    return out


@pytest.fixture
def nvml(fake_nvml_library, monkeypatch, tmp_path):
    """Points the probe at the stand-in; returns a setter for its behaviour and its call log."""
    for name in ("COUNT", "NAME", "TOTAL", "TOTAL_1", "DRIVER", "CUDA", "FAIL"):
        monkeypatch.delenv(f"FAKE_NVML_{name}", raising=False)
    calls = tmp_path / "nvml_calls.txt"
    monkeypatch.setenv("VELMORA_NVML_LIBRARY", str(fake_nvml_library))
    monkeypatch.setenv("FAKE_NVML_LOG", str(calls))

    class Nvml:
        def set(self, **values):
            for key, value in values.items():
                monkeypatch.setenv(f"FAKE_NVML_{key.upper()}", str(value))

        def calls(self):
            return calls.read_text().splitlines() if calls.exists() else []

    return Nvml()


def records(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "velmora.engine"]


def test_module_constants_and_logger():
    assert gpu_probe.MINIMUM_GPU_MEMORY == 3.0
    assert isinstance(gpu_probe.MINIMUM_GPU_MEMORY, float)
    from velmora_engine.utils import log
    assert gpu_probe.logger is log.get_logger()


@pytest.mark.parametrize("size, expected", [
    (3221225472, 3.0), (4294967296, 4.0), (int(3.004 * GIB), 3.0), (8585740288, 8.0),
    (8579448832, 7.99), (0, 0.0), (3221225472.9, 3.0), (True, 0.0), (1 << 80, float(1 << 50)),
])
def test_byte_to_gb(size, expected):
    assert gpu_probe.byte_to_gb(size) == expected == round(int(size) / GIB, 2)


@pytest.mark.parametrize("bad", ["3221225472", None, b"1", [1]])
def test_byte_to_gb_refuses_other_kinds(bad):
    with pytest.raises(TypeError, match=f"^size_bytes must be int, not {type(bad).__name__}$"):
        gpu_probe.byte_to_gb(bad)


def test_found_gpu_fills_the_map_in_order_and_logs_one_info_line(nvml, caplog):
    nvml.set(name="NVIDIA GeForce RTX 4060", total=8585740288, driver="551.86", cuda=12040)
    info = gpu_probe.get_nvidia_info()
    assert list(info) == ["enabled", "product_name", "total_memory", "driver_version",
                          "cuda_version"]
    assert info == {"enabled": True, "product_name": "NVIDIA GeForce RTX 4060",
                    "total_memory": 8.0, "driver_version": "551.86", "cuda_version": "12040"}
    assert records(caplog) == [
        (logging.INFO, "Detected GPU: NVIDIA GeForce RTX 4060, Memory: 8.0GB, Enabled: True")]
    # Initialised on every call, only device 0 examined, never shut down.
    assert nvml.calls() == ["nvmlInit_v2", "nvmlDeviceGetCount_v2",
                            "nvmlDeviceGetHandleByIndex_v2 0", "nvmlDeviceGetName 0",
                            "nvmlDeviceGetMemoryInfo 0", "nvmlSystemGetDriverVersion",
                            "nvmlSystemGetCudaDriverVersion"]


@pytest.mark.parametrize("total, memory, enabled", [
    (3 * GIB, 3.0, False),              # strictly greater than the minimum
    (4 * GIB, 4.0, True),
    (int(3.004 * GIB), 3.0, False),     # compared on the two-decimal value
    (int(3.006 * GIB), 3.01, True),
    (8579448832, 7.99, True),
])
def test_verdict_uses_the_rounded_memory(nvml, caplog, total, memory, enabled):
    nvml.set(total=total)
    info = gpu_probe.get_nvidia_info()
    assert (info["total_memory"], info["enabled"]) == (memory, enabled)
    assert gpu_probe.check_gpu() is enabled
    assert records(caplog)[0] == (
        logging.INFO, f"Detected GPU: Fake GPU, Memory: {memory}GB, Enabled: {enabled}")


def test_only_the_first_of_two_gpus_counts(nvml):
    nvml.set(count=2, total=2 * GIB, total_1=24 * GIB)
    assert gpu_probe.get_nvidia_info()["enabled"] is False
    assert not any(line.endswith(" 1") for line in nvml.calls())


def test_zero_devices_gives_the_bare_map_and_no_log_line(nvml, caplog):
    nvml.set(count=0)
    assert gpu_probe.get_nvidia_info() == {"enabled": False}
    assert records(caplog) == []
    assert gpu_probe.check_gpu() is False


def test_missing_library_is_no_gpu_with_one_debug_line(monkeypatch, caplog, tmp_path):
    monkeypatch.setenv("VELMORA_NVML_LIBRARY", str(tmp_path / "libnvidia-ml.so.1"))
    assert gpu_probe.get_nvidia_info() == {"enabled": False}
    assert records(caplog) == [(logging.DEBUG, PREFIX + "NVML Shared Library Not Found")]
    caplog.clear()
    assert gpu_probe.check_gpu() is False
    assert len(records(caplog)) == 1


@pytest.mark.parametrize("failing", ["nvmlInit_v2", "nvmlDeviceGetCount_v2",
                                     "nvmlDeviceGetName", "nvmlSystemGetCudaDriverVersion"])
def test_an_nvml_error_is_no_gpu_with_its_text(nvml, caplog, failing):
    nvml.set(fail=failing)
    assert gpu_probe.get_nvidia_info() == {"enabled": False}
    assert records(caplog) == [(logging.DEBUG, PREFIX + "Unknown Error")]


def test_a_name_that_is_not_utf8_is_a_failure(nvml, caplog, monkeypatch):
    monkeypatch.setitem(os.environb, b"FAKE_NVML_NAME", b"GPU \xff")
    info = gpu_probe.get_nvidia_info()
    assert info == {"enabled": False}
    [(level, message)] = records(caplog)
    assert level == logging.DEBUG and message.startswith(PREFIX + "'utf-8' codec can't decode")


def test_check_gpu_follows_a_replaced_probe(monkeypatch):
    monkeypatch.setattr(gpu_probe, "get_nvidia_info", lambda: {})
    assert gpu_probe.check_gpu() is False
    monkeypatch.setattr(gpu_probe, "get_nvidia_info", lambda: {"enabled": True})
    assert gpu_probe.check_gpu() is True
