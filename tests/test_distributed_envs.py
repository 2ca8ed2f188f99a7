"""Environment settings of the distributed runtime, read afresh at every access."""
import pytest

from zolvane.distributed import envs

NAMES = ["NVCC_THREADS", "MASTER_ADDR", "MASTER_PORT", "LOCAL_RANK", "CUDA_VISIBLE_DEVICES"]


@pytest.fixture
def environ(monkeypatch):
    for name in NAMES:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


@pytest.mark.parametrize("name, value, expected", [
    ("NVCC_THREADS", None, None),
    ("NVCC_THREADS", "", ""),
    ("NVCC_THREADS", "4", "4"),
    ("MASTER_ADDR", None, ""),
    ("MASTER_ADDR", "127.0.0.1", "127.0.0.1"),
    ("MASTER_PORT", None, None),
    ("MASTER_PORT", " 29500 ", 29500),
    ("LOCAL_RANK", None, 0),
    ("LOCAL_RANK", "3", 3),
    ("CUDA_VISIBLE_DEVICES", None, None),
    ("CUDA_VISIBLE_DEVICES", "", ""),
    ("CUDA_VISIBLE_DEVICES", "0,1", "0,1"),
])
def test_reads_with_defaults_and_conversions(environ, name, value, expected):
    if value is not None:
        environ.setenv(name, value)
    assert getattr(envs, name) == expected and type(getattr(envs, name)) is type(expected)


@pytest.mark.parametrize("name", ["MASTER_PORT", "LOCAL_RANK"])
def test_bad_integers_raise_their_conversion_error(environ, name):
    environ.setenv(name, "")
    with pytest.raises(ValueError):
        getattr(envs, name)
    with pytest.raises(ValueError):
        hasattr(envs, name)


def test_every_read_sees_the_current_environment(environ):
    environ.setenv("LOCAL_RANK", "1")
    from zolvane.distributed.envs import LOCAL_RANK

    environ.setenv("LOCAL_RANK", "2")
    assert (LOCAL_RANK, envs.LOCAL_RANK) == (1, 2)
    environ.delenv("LOCAL_RANK")
    assert envs.LOCAL_RANK == 0


def test_names(environ):
    assert envs.__dir__() == NAMES
    assert dir(envs) == sorted(NAMES)
    for name in ("ZLV_HOST_IP", "ZLV_PORT"):
        with pytest.raises(AttributeError) as info:
            getattr(envs, name)
        assert str(info.value) == f"module 'zolvane.distributed.envs' has no attribute '{name}'"
    environ.setitem(envs.environment_variables, "EXTRA", lambda: "extra")
    assert envs.EXTRA == "extra" and "EXTRA" in dir(envs)
