"""The wrapper bases of the parallel runtime: attribute forwarding, copying, the
forward guard, layer wrapping in a model, and the scheduler wrapper."""
import copy
import pickle

import pytest
import torch
import torch.nn as nn

from support.logs import LogRecorder
from support.parallel import pin_world_rank
from zolvane.distributed import get_kvledger
from zolvane.model_executor.layers import ZolAttentionWrapper, ZolLayerPipeShell, ZolLayerWrappersRegister
from zolvane.model_executor.models import modelshell
from zolvane.model_executor.models.modelshell import ZolModelPipeShell
from zolvane.model_executor.pipelines import pipeshell
from zolvane.model_executor.pipelines.pipeshell import PipeShell
from zolvane.model_executor.schedulers import stepshell
from zolvane.model_executor.schedulers.stepshell import ZolSchedulerPipeShell

# -- fixtures: layers with registered wrappers, and a scheduler ----------------------


class Probe(nn.Module):
    def __init__(self, width=2):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(width))
        self.inner = nn.Linear(width, width)

    def forward(self, x):
        return x * self.weight


class ProbeAttention(Probe):
    pass


class Broken(nn.Module):
    pass


@ZolLayerWrappersRegister.register(Probe)
class ProbeWrapper(ZolLayerPipeShell):
    def __init__(self, module, **kwargs):
        super().__init__(module)
        self.kwargs = kwargs

    def forward(self, x):
        return self.module(x) + 1


@ZolLayerWrappersRegister.register(ProbeAttention)
class ProbeAttentionWrapper(ProbeWrapper, ZolAttentionWrapper):
    pass


@ZolLayerWrappersRegister.register(Broken)
class BrokenWrapper(ProbeWrapper):
    def __init__(self, module, **kwargs):
        raise RuntimeError("cannot wrap")


class Model(nn.Module):
    def __init__(self):
        super().__init__()
        self.first = Probe()
        self.blocks = nn.ModuleList([nn.Sequential(Probe(), nn.ReLU()), ProbeAttention()])
        self.temporal_transformer_blocks = nn.ModuleList([nn.ModuleDict({"attn1": Probe(), "attn2": Probe()})])
        self.tail = nn.Linear(2, 2)


class Scheduler:
    order = 1

    def __init__(self):
        self.sigma = 0.5
        self.calls = []

    def step(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return "scheduler step"


class SchedulerShell(ZolSchedulerPipeShell):
    @ZolSchedulerPipeShell.check_to_use_naive_step
    def step(self, *args, **kwargs):
        """Pipelined step."""
        return ("wrapper step", args, kwargs)


class LayerShell(ZolLayerPipeShell):
    def forward(self, *args, **kwargs):
        return super().forward(*args, **kwargs)


@pytest.fixture
def log(monkeypatch):
    recorder = LogRecorder()
    monkeypatch.setattr(modelshell, "logger", recorder)
    pin_world_rank(monkeypatch, 3)
    return recorder


# -- forwarding reads ----------------------------------------------------------------


def test_pipeshell_stands_in_for_its_object():
    class Obj:
        value = 3

        def __str__(self):
            return "obj"

    obj = Obj()
    shell = PipeShell(obj)
    assert (str(shell), shell.module, shell.module_type, shell.value) == ("obj", obj, Obj, 3)
    shell.own = 1
    assert shell.own == 1 and not hasattr(obj, "own")
    assert PipeShell(None).module_type is type(None)
    with pytest.raises(AttributeError, match="'Obj' object has no attribute 'missing'"):
        shell.missing
    with pytest.raises(TypeError, match=r"Argument 'name' has incorrect type \(expected str, got int\)"):
        shell.__getattr__(1)


@pytest.mark.parametrize("make", [PipeShell, LayerShell, ZolModelPipeShell])
def test_forwarding_read_turns_recursion_into_attribute_error(make):
    class Deep(nn.Module):
        def __getattr__(self, name):
            if name == "deep":
                raise RecursionError
            return super().__getattr__(name)

    with pytest.raises(AttributeError) as info:
        make(Deep()).deep
    assert str(info.value) == "module Deep has no attribute deep"
    assert isinstance(info.value.__context__, RecursionError)


@pytest.mark.parametrize("cls", [PipeShell, LayerShell, ZolModelPipeShell, SchedulerShell])
def test_reads_before_the_wrapped_object_is_stored_fail_at_once(cls):
    shell = cls.__new__(cls)
    for name in ("module", "anything"):
        with pytest.raises(AttributeError, match=name):
            getattr(shell, name)


@pytest.mark.parametrize("make", [
    lambda: PipeShell(torch.ones(3)),  # the wrapped tensor has a __deepcopy__ of its own
    lambda: LayerShell(Probe()),
    lambda: ZolModelPipeShell(Model()),
    lambda: SchedulerShell(Scheduler()),
])
def test_copies_copy_the_wrapper(make):
    shell = make()
    for duplicate in (copy.deepcopy(shell), pickle.loads(pickle.dumps(shell))):
        assert type(duplicate) is type(shell)
        assert type(duplicate.module) is type(shell.module) and duplicate.module is not shell.module
        assert duplicate.module_type is shell.module_type


def test_module_wrappers_own_the_wrapped_layer():
    layer = Probe()
    shell = LayerShell(layer)
    assert shell.activation_cache is None and shell.module_type is Probe
    assert dict(shell.named_children()) == {"module": layer}
    assert shell.weight is layer.weight and "weight" not in shell._parameters
    assert {id(p) for p in shell.parameters()} == {id(p) for p in layer.parameters()}
    assert shell(torch.ones(1)) is None  # the abstract base body
    shell.inner = own = nn.Linear(1, 1)  # the wrapper's own child hides the layer's
    assert shell.inner is own and layer.inner is not own
    with pytest.raises(AttributeError, match="'Probe' object has no attribute 'nothing'"):
        shell.nothing
    plain = LayerShell([1])
    assert dict(plain.named_children()) == {} and plain.count(1) == 1


def test_model_wrapper_prefers_its_own_child_named_module():
    model = Model()
    model.module = "the model's own attribute"
    shell = ZolModelPipeShell(model)
    assert shell.module is model and shell.tail is model.tail


def test_wrapper_bases_are_abstract():
    for cls in (ZolLayerPipeShell, ZolSchedulerPipeShell):
        with pytest.raises(TypeError, match="abstract"):
            cls(None)


# -- the forward guard ---------------------------------------------------------------


@pytest.mark.parametrize("pp, cfg, ready, runs", [
    (1, 1, False, True),
    (2, 1, False, False),
    (2, 1, True, True),
    (1, 2, False, False),
    (1, 2, True, True),
])
def test_forward_guard(monkeypatch, pp, cfg, ready, runs):
    asked = []
    monkeypatch.setattr(pipeshell, "get_pipeline_parallel_world_size", lambda: asked.append("pp") or pp)
    monkeypatch.setattr(pipeshell, "get_classifier_free_guidance_world_size", lambda: asked.append("cfg") or cfg)

    class State:
        def is_ready(self):
            asked.append("state")
            return ready

    monkeypatch.setattr(pipeshell, "get_runtime_state", State)

    class Shell(PipeShell):
        @PipeShell.forward_check_condition
        def forward(self, *args, **kwargs):
            """Doc."""
            return args, kwargs

    assert Shell.forward.__name__ == "forward" and Shell.forward.__doc__ == "Doc."
    shell = Shell(None)
    if runs:
        assert shell.forward(1, k=2) == ((1,), {"k": 2})
    else:
        with pytest.raises(ValueError, match="Runtime state is not ready"):
            shell.forward(1)
    assert asked == (["pp"] if pp != 1 else ["pp", "cfg"]) + ([] if (pp, cfg) == (1, 1) else ["state"])


# -- layer wrapping in a model -------------------------------------------------------


def children(model):
    return {name: type(m).__name__ for name, m in model.named_modules()}


def test_wrap_layers_by_name_and_class(log):
    model = Model()
    firsts = [model.first, model.blocks[1], model.blocks[0][0]]
    shell = ZolModelPipeShell(model)
    assert shell._wrap_layers(submodule_classes_to_wrap=[ProbeAttention, Probe], submodule_name_to_wrap=["first"],
                              submodule_addition_args={"first": {"tag": 1}, "attn1": {"tag": 2}}) is None
    assert shell.module is model
    wrapped = shell.wrapped_layers
    # selected once each, the layer inside every wrapper left alone
    assert [w.module for w in wrapped[:3]] == firsts
    assert [type(w) for w in wrapped] == [ProbeWrapper, ProbeAttentionWrapper, ProbeWrapper, ProbeWrapper,
                                          ProbeWrapper]
    assert model.first is wrapped[0] and wrapped[0].kwargs == {"tag": 1}
    temporal = model.temporal_transformer_blocks[0]
    assert temporal["attn1"].kwargs == {"latte_temporal_attention": True} and temporal["attn2"].kwargs == {}
    assert log.texts("info")[0] == "[RANK 3] Wrapping .first in model class Model with ProbeWrapper"
    assert log.texts("info")[3] == ("[RANK 3] Wrapping temporal_transformer_blocks.0.attn1 in model class Model "
                                    "with ProbeWrapper")


def test_wrap_layers_wraps_once_and_keeps_the_installed_wrappers(log):
    model = Model()
    shell = ZolModelPipeShell(model)
    shell._wrap_layers(submodule_classes_to_wrap=[ProbeAttention])
    first = list(shell.wrapped_layers)
    shell._wrap_layers(submodule_classes_to_wrap=[Probe], submodule_name_to_wrap=["first"])
    layout = children(model)
    installed = [m for m in model.modules() if isinstance(m, ZolLayerPipeShell)]
    assert len(first) == 1 and shell.wrapped_layers[:1] == first
    assert sorted(map(id, shell.wrapped_layers)) == sorted(map(id, installed))
    shell._wrap_layers(submodule_classes_to_wrap=[Probe], submodule_name_to_wrap=["first"])
    assert children(model) == layout and len(shell.wrapped_layers) == len(installed)

    for w in installed:
        w.activation_cache = torch.ones(1)
    shell.reset_activation_cache()
    assert all(w.activation_cache is None for w in installed)


def test_failed_wrap_leaves_the_model_as_it_was(log):
    model = Model()
    model.blocks[0].append(Broken())
    before = dict(model.named_modules())
    shell = ZolModelPipeShell(model)
    with pytest.raises(RuntimeError, match="cannot wrap"):
        shell._wrap_layers(submodule_classes_to_wrap=[Probe, Broken])
    assert dict(model.named_modules()) == before
    assert "wrapped_layers" not in shell.__dict__
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping"):
        shell._wrap_layers(submodule_name_to_wrap=["first"], submodule_addition_args={"first": None})
    assert dict(model.named_modules()) == before


@pytest.mark.parametrize("kwargs, name, expected", [
    (dict(submodule_classes_to_wrap=(Probe,)), "submodule_classes_to_wrap", "list"),
    (dict(submodule_name_to_wrap=None), "submodule_name_to_wrap", "list"),
    (dict(submodule_addition_args=[]), "submodule_addition_args", "dict"),
])
def test_wrap_layers_checks_argument_types(kwargs, name, expected):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type \\(expected {expected}"):
        ZolModelPipeShell(Model())._wrap_layers(**kwargs)


def test_wrap_an_explicit_model_before_the_initialiser(log):
    shell = ZolModelPipeShell.__new__(ZolModelPipeShell)
    model = Model()
    assert shell._wrap_layers(model=model, submodule_classes_to_wrap=[ProbeAttention]) is model
    shell._register_cache()
    ZolModelPipeShell.__init__(shell, model)
    assert [w.module for w in shell.wrapped_layers] == [model.blocks[1].module]


def test_register_cache_and_reset_activations(log):
    model = Model()
    shell = ZolModelPipeShell(model)
    shell._wrap_layers(submodule_classes_to_wrap=[Probe])
    shell._register_cache()
    ledger = get_kvledger()
    attention = model.blocks[1]
    assert ledger.cache[("attn", attention)].cache_type == "naive_cache"
    assert all(("attn", w) not in ledger.cache for w in shell.wrapped_layers if w is not attention)

    for w in shell.wrapped_layers:
        w.activation_cache = torch.ones(1)
    del shell.wrapped_layers[0].activation_cache
    shell.reset_activation_cache()
    assert all(w.__dict__.get("activation_cache") is None for w in shell.wrapped_layers)
    assert log.texts("info")[-1] == (
        "layer <class 'test_parallel_wrappers.ProbeWrapper'> has no attribute activation_cache, do not need to reset"
    )


# -- the scheduler wrapper -----------------------------------------------------------


def test_scheduler_writes_and_reads_agree():
    scheduler = Scheduler()
    shell = SchedulerShell(scheduler)
    assert shell.__dict__.keys() == {"module", "module_type"}
    shell.sigma = 0.25  # the scheduler has it: written there
    assert scheduler.sigma == 0.25 and "sigma" not in shell.__dict__ and shell.sigma == 0.25
    shell.note = "own"  # the scheduler lacks it: kept on the wrapper
    assert shell.note == "own" and not hasattr(scheduler, "note")
    scheduler.note = "scheduler's"
    shell.note = "new"  # now the scheduler has it: written there, and read back from there
    assert scheduler.note == "new" and shell.note == "new"
    shell.module = other = Scheduler()
    assert shell.__dict__["module"] is other and shell.sigma == 0.5


def test_scheduler_wrapper_edge_writes():
    scheduler = Scheduler()
    scheduler.module = "scheduler's module"
    scheduler.module_type = None
    shell = SchedulerShell(scheduler)
    assert shell.__dict__["module"] is scheduler and scheduler.module == "scheduler's module"
    assert scheduler.module_type is Scheduler and "module_type" not in shell.__dict__
    empty = SchedulerShell(None)
    empty.sigma = 1
    assert empty.__dict__ == {"module": None, "module_type": type(None), "sigma": 1}


@pytest.mark.parametrize("world_size, naive", [(1, True), (1.0, True), (2, False), (0, False)])
def test_naive_step_without_pipeline(monkeypatch, world_size, naive):
    monkeypatch.setattr(stepshell, "get_pipeline_parallel_world_size", lambda: world_size)
    scheduler = Scheduler()
    shell = SchedulerShell(scheduler)
    assert SchedulerShell.step.__name__ == "step" and SchedulerShell.step.__doc__ == "Pipelined step."
    result = shell.step(1, key=2)
    if naive:
        assert result == "scheduler step" and scheduler.calls == [((1,), {"key": 2})]
    else:
        assert result == ("wrapper step", (1,), {"key": 2}) and scheduler.calls == []


def test_written_step_serves_the_naive_fallback(monkeypatch):
    monkeypatch.setattr(stepshell, "get_pipeline_parallel_world_size", lambda: 1)
    scheduler = Scheduler()
    shell = SchedulerShell(scheduler)
    shell.step = lambda *args: "written step"
    assert scheduler.step() == "written step" and shell.step() == "written step"
