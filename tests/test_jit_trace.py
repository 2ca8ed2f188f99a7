"""TorchScript trace capture: flat-tensor wrappers, argument keys, lazy tracing and
the trace capture compiler.  Warnings are errors here: the package silences the
tracer's own deprecation warning and nothing else."""
import collections
import dataclasses
import enum
import functools
import threading
import types
import warnings

import pytest
import torch

from tests.support.flux import tiny_flux_inputs, tiny_flux_model
from tests.support.logs import LogRecorder
from tests.support.nesting import DEEP_ARGUMENTS, holding_itself, nested
from zolvane.jit import jitwrap
from zolvane.utils import flat_tensors
from zolvane.capture.argkeys import NestedTooDeep, UnkeyableArgument
from zolvane.capture.callstate import call_state
from zolvane.utils.copy import tree_map
from zolvane.utils.quiet import ThreadQuietWarnings, TracerDoubts

pytestmark = pytest.mark.filterwarnings("error")


@pytest.fixture
def log(monkeypatch):
    return LogRecorder.installed(monkeypatch, jitwrap)


class Nested(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.lin = torch.nn.Linear(3, 2)

    def forward(self, x, pair, *, extra=None, scale=1.0):
        y = self.lin(x) * scale
        if self.training:
            y = y + 1
        return {"y": (y, pair[0] - pair[1]), "extra": [extra["k"].exp()] if extra else None, "n": 2}


def nested_args(rows=4):
    return (torch.randn(rows, 3), [torch.randn(2), torch.randn(2)]), {"extra": {"k": torch.randn(rows)}, "scale": 2.0}


def assert_same(a, b):
    assert type(a) is type(b)
    if isinstance(a, torch.Tensor):
        torch.testing.assert_close(a, b, equal_nan=True)
    elif dataclasses.is_dataclass(a):
        for f in dataclasses.fields(a):
            assert_same(getattr(a, f.name), getattr(b, f.name))
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            assert_same(x, y)
    elif isinstance(a, dict):
        assert list(a) == list(b)  # insertion order too
        for k in a:
            assert_same(a[k], b[k])
    else:
        assert a == b


class Mode(enum.Enum):
    A = 1
    B = 2


class Level(enum.IntEnum):
    LOW = 1


Pair = collections.namedtuple("Pair", "first second")


@dataclasses.dataclass(frozen=True)
class Scaled:
    value: torch.Tensor
    factor: float = 2.0
    note: str = dataclasses.field(default="n", init=False)


@dataclasses.dataclass
class FieldsDict(dict):
    """A dict built from fields, as diffusers' outputs are."""
    value: object = None


class Outputs(dict):
    """A dict whose constructor takes fields, not items."""

    def __init__(self, sample=None, **extra):
        super().__init__(sample=sample, **extra)


class Tagged(dict):
    def __init__(self, tag, **items):
        super().__init__(**items)
        self.tag = tag


class PlainDict(dict):
    pass


def plain_dict_with_note(t):
    d = PlainDict(a=t)
    d.note = "kept by no flat form"
    return d


# ---- flat form and trace_with_kwargs ---------------------------------------------------


def test_flat_form_round_trip_and_layout():
    t = [torch.randn(2) for _ in range(3)]
    obj = ((t[0], [1, "s", None, 2.5, b"b", torch.float16]), {"b": t[1], "a": {"z": t[2], "y": True}})
    flat = flat_tensors.flattern(obj)
    assert all(isinstance(x, torch.Tensor) for x in flat)
    assert_same(flat_tensors.unflattern(flat), obj)
    # entries are placed by key, not insertion order; lists and tuples alike
    reordered = ([t[0], (1, "s", None, 2.5, b"b", torch.float16)], {"a": {"y": True, "z": t[2]}, "b": t[1]})
    assert [x is y for x, y in zip(flat[1:], flat_tensors.flattern(reordered)[1:])] == [True] * 3


def typed_containers():
    """Containers and leaves that must come back as themselves."""
    return {
        "pair": Pair(torch.randn(2), [Mode.B, Level.LOW]),
        "scaled": Scaled(torch.randn(3), factor=0.5),
        "ordered": collections.OrderedDict([("z", torch.randn(1)), ("a", (torch.Size([2, 3]), 1))]),
    }


def test_flat_form_keeps_container_classes_and_enums():
    obj = typed_containers()
    rebuilt = flat_tensors.unflattern(flat_tensors.flattern(obj))
    assert_same(rebuilt, obj)
    assert rebuilt["pair"].second[1] is Level.LOW and rebuilt["scaled"].note == "n"


# obj(tensor), the class its flat form comes back as: its own only when built from its items alone
REBUILT_AS = [
    ("plain subclass", lambda t: PlainDict(a=t), PlainDict),
    ("torch.Size", lambda t: torch.Size([2, 3]), torch.Size),
    ("op result tuple", lambda t: torch.max(t.view(1, -1), 0), torch.return_types.max),
    ("own constructor of fields", lambda t: Outputs(sample=t, aux=t + 1), dict),
    ("own constructor and attribute", lambda t: Tagged("t", a=t), dict),
    ("counter", lambda t: collections.Counter(a=2), dict),
    ("attribute on a plain subclass", plain_dict_with_note, dict),
]


@pytest.mark.parametrize("make, cls", [c[1:] for c in REBUILT_AS], ids=[c[0] for c in REBUILT_AS])
def test_container_subclasses_come_back_as_themselves_only_when_built_from_items(make, cls):
    obj = make(torch.randn(3))
    assert_same(flat_tensors.unflattern(flat_tensors.flattern(obj)), cls(obj))
    assert bool(jitwrap.can_io_obj_be_perfectly_traced(obj)) is (cls is type(obj))


def test_lazy_trace_keeps_container_classes_of_inputs_and_outputs():
    def double(obj, mode):
        factor = 2 if mode is Mode.A else 3
        return tree_map(lambda t: t * factor, obj), mode

    wrapper = jitwrap.lazy_trace(double)
    for mode in (Mode.A, Mode.B, Mode.A):
        obj = typed_containers()
        assert_same(wrapper(obj, mode), double(obj, mode))
    assert len(wrapper._cached) == 2


def test_lazy_trace_of_a_diffusers_model_returns_its_output_class():
    from diffusers.models.modeling_outputs import Transformer2DModelOutput

    from tests.support.flux import tiny_flux_inputs, tiny_flux_model

    model = tiny_flux_model()
    inputs = tiny_flux_inputs()
    del inputs["return_dict"]  # the model's default: its output dataclass
    traced = jitwrap.lazy_trace(model)
    with torch.no_grad():
        out, expected = traced(**inputs), model(**inputs)
    assert [type(v) for v in traced._cached.values()] == [jitwrap.TracedPosArgOnlyModuleWrapper]
    assert type(out) is Transformer2DModelOutput
    torch.testing.assert_close(out.sample, expected.sample)
    torch.testing.assert_close(out["sample"], expected.sample)


def _spec(text):
    return torch.tensor(list(text.encode() if isinstance(text, str) else text), dtype=torch.uint8)


def _flat_of(obj):
    return flat_tensors.flattern(obj)


MALFORMED = [
    ("empty", lambda: ()),
    ("not a sequence", lambda: torch.zeros(3)),
    ("description not uint8", lambda: (torch.zeros(3),)),
    ("not UTF-8", lambda: (_spec(b"\xff"),)),
    ("not JSON", lambda: (_spec("[T"),)),
    ("not an entry", lambda: (_spec('{"a":1}'),)),
    ("empty entry", lambda: (_spec("[]"),)),
    ("unknown entry", lambda: (_spec('["?"]'),)),
    ("too few tensors", lambda: _flat_of([torch.zeros(1), torch.zeros(1)])[:2]),
    ("too many tensors", lambda: _flat_of([torch.zeros(1)]) + (torch.zeros(1),)),
    ("tensor taken twice", lambda: (_spec('["l",[["T",0],["T",0]]]'), torch.zeros(1), torch.zeros(1))),
    ("tensor number not an int", lambda: (_spec('["T","0"]'), torch.zeros(1))),
    ("leaf not a tensor", lambda: (_flat_of(torch.zeros(1))[0], 1.0)),
    ("bad float", lambda: (_spec('["f","x"]'),)),
    ("bad bytes", lambda: (_spec('["y","zz"]'),)),
    ("bad dtype", lambda: (_spec('["dt","Tensor"]'),)),
    ("bad device", lambda: (_spec('["dv","nowhere"]'),)),
    ("bool for int", lambda: (_spec('["i",true]'),)),
    ("items not a list", lambda: (_spec('["l",3]'),)),
    ("dict entry not a pair", lambda: (_spec('["d",[[["N"]]]]'),)),
    ("unhashable dict key", lambda: (_spec('["d",[[["l",[]],["N"]]]]'),)),
    ("unknown class number", lambda: (_spec('["nt",1000000,[]]'),)),
    ("class of another kind", lambda: (_spec(f'["nt",{_class_number(Mode)},[]]'),)),
    ("wrong field count", lambda: (_spec(f'["nt",{_class_number(Pair)},[["N"]]]'),)),
    ("wrong dataclass fields", lambda: (_spec(f'["o",{_class_number(Scaled)},[["value",["N"]]]]'),)),
    ("enum value unknown", lambda: (_spec(f'["e",{_class_number(Mode)},["i",7]]'),)),
    ("JSON nested too deep", lambda: (_spec("[" * 5000),)),
    ("entries nested too deep", lambda: (_spec('["l",[' * 150 + '["N"]' + "]]" * 150),)),
    ("description on meta", lambda: (_flat_of([torch.zeros(1)])[0].to("meta"), torch.zeros(1))),
    ("dict key given twice", lambda: (_spec('["d",[[["s","a"],["N"]],[["s","a"],["i",1]]]]'),)),
    ("dict keys equal across types", lambda: (_spec('["d",[[["i",1],["N"]],[["b",true],["N"]]]]'),)),
    ("class not built from items", lambda: (_spec(f'["d",[],{_class_number(FieldsDict)}]'),)),
    ("items the class refuses", lambda: (_spec(f'["t",[["s","x"]],{_class_number(torch.Size)}]'),)),
]


def _class_number(cls):
    """The number a flat form gives ``cls`` in this process."""
    example = {Mode: Mode.A, Pair: Pair(None, None), Scaled: Scaled(None), FieldsDict: FieldsDict(),
               torch.Size: torch.Size([1])}[cls]
    description = flat_tensors._parse(bytes(flat_tensors.flattern(example)[0].numpy()))
    return description[-1] if description[0] in ("l", "t", "d") else description[1]


@pytest.mark.parametrize("make", [c[1] for c in MALFORMED], ids=[c[0] for c in MALFORMED])
def test_malformed_flat_forms_raise_one_error(make):
    with pytest.raises(ValueError, match="^malformed flat form: "):
        flat_tensors.unflattern(make())


def test_flattening_is_bounded_too():
    deep = []
    for _ in range(flat_tensors.MAX_NESTING + 5):
        deep = [deep]
    with pytest.raises(ValueError, match="nested deeper"):
        flat_tensors.flattern(deep)


@pytest.mark.parametrize("keys, types", [((1, "a"), "int, str"), ((1, 1.5), "float, int"),
                                         ((torch.zeros(1),), "Tensor")])
def test_dicts_whose_keys_do_not_order_are_refused_clearly(keys, types):
    message = rf"^cannot flatten a dict whose keys cannot be ordered \(keys of types {types}\)$"
    with pytest.raises(TypeError, match=message):
        flat_tensors.flattern({k: torch.zeros(1) for k in keys})


@pytest.mark.parametrize("obj, expected", [
    (([torch.zeros(1)], {"k": (1, None)}), True),
    ((torch.nn.Parameter(torch.zeros(1)),), True),
    ({1: "a", "b": 2}, False),
    (({"k"},), False),
    (enum.Enum("E", "A").A, True),
    (Pair(torch.zeros(1), [1]), True),
    (Scaled(torch.zeros(1)), True),
    (collections.OrderedDict(b=1, a=torch.zeros(1)), True),
    (collections.defaultdict(list), False),
    (functools.partial(print), False),
    ({(1, "a"): torch.zeros(1)}, True),
    (nested(flat_tensors.MAX_NESTING + 1), False),
    ({nested(1500, tuple): torch.zeros(1)}, False),  # a dict key nested too deep
])
def test_perfectly_flattened(obj, expected):
    assert bool(jitwrap.can_io_obj_be_perfectly_traced(obj)) is expected


def test_trace_with_kwargs_matches_eager_and_captures_mode():
    m = Nested().train()
    args, kwargs = nested_args()
    traced, helper = jitwrap.trace_with_kwargs(m, args, kwargs)
    wrapper = helper(traced)
    assert wrapper.training is True and m.training is True
    new_args, new_kwargs = nested_args(rows=4)
    # keywords given in another order reach the same places
    assert_same(wrapper(*new_args, scale=2.0, extra=new_kwargs["extra"]), m(*new_args, **new_kwargs))
    m.eval()
    _, helper = jitwrap.trace_with_kwargs(m, args, kwargs)
    assert helper(traced).training is False


def test_trace_with_kwargs_without_examples_and_of_a_function():
    traced, helper = jitwrap.trace_with_kwargs(lambda: torch.ones(2) * 3)
    assert helper(traced).training is False
    torch.testing.assert_close(helper(traced)(), torch.full((2,), 3.0))


@pytest.mark.parametrize("make", [c[1] for c in DEEP_ARGUMENTS], ids=[c[0] for c in DEEP_ARGUMENTS])
def test_deep_arguments_are_refused_clearly(make):
    def f(x, extra):
        return x + 1

    args = (torch.ones(2), make())
    for trace in (jitwrap.trace_with_kwargs, jitwrap.AutoTraceCompiler().compile):
        with pytest.raises(NestedTooDeep, match="nested deeper than 100 containers"):
            trace(f, args, {})
    compiler = jitwrap.AutoTraceCompiler()
    assert compiler.get_inputs_key(None, args, {}) is None and compiler.get_outputs_key(None, args) is None


def test_trace_works_on_copies_and_runs_the_callable_once():
    calls = []

    def f(x):
        calls.append(1)
        x.add_(1)
        return x * 2

    x = torch.zeros(2)
    traced, helper = jitwrap.trace_with_kwargs(f, (x,))
    assert torch.equal(x, torch.zeros(2)) and len(calls) == 1  # no trace check rerun
    jitwrap.trace_with_kwargs(f, (x,), check_trace=True)
    assert len(calls) > 2, "a caller who asks for the check gets the reruns"


# ---- argument keys ----------------------------------------------------------------------


DIFFERENT = [
    ("1 and 1.0", 1, 1.0), ("1 and True", 1, True), ("1.0 and True", 1.0, True),
    ("dtypes", torch.float16, torch.bfloat16), ("devices", torch.device("cpu"), torch.device("meta")),
    ("enum members", Mode.A, Mode.B),
    ("tensor dtype", torch.zeros(2), torch.zeros(2, dtype=torch.float64)),
    ("tensor device", torch.zeros(2), torch.zeros(2, device="meta")),
    ("tensor rank", torch.zeros(2), torch.zeros(2, 1)),
    ("parameter and tensor", torch.nn.Parameter(torch.zeros(1)), torch.zeros(1)),
    ("None and tensor", None, torch.zeros(1)),
    ("list and tuple", [1, "a"], (1, "a")),
    ("named tuple and tuple", Pair(1, 2), (1, 2)),
    ("dict and its pairs", {"a": 1}, (("a", 1),)),
    ("dict and ordered dict", {"a": 1}, collections.OrderedDict(a=1)),
    ("empty list and dict", [], {}),
]
SAME = [
    ("tensor sizes and values", torch.zeros(2, 5), torch.ones(3, 4)),
    ("two NaN objects", float("nan"), float("inf") - float("inf")),
    ("dict order", {"b": 1, "a": torch.zeros(1)}, {"a": torch.ones(2), "b": 1}),
    ("equal named tuples", Pair(1, torch.zeros(1)), Pair(1, torch.ones(3))),
]


@pytest.mark.parametrize("a, b", [c[1:] for c in DIFFERENT], ids=[c[0] for c in DIFFERENT])
def test_keys_that_differ(a, b):
    assert jitwrap.hash_arg(a) != jitwrap.hash_arg(b)


@pytest.mark.parametrize("a, b", [c[1:] for c in SAME], ids=[c[0] for c in SAME])
def test_keys_that_agree(a, b):
    assert jitwrap.hash_arg(a) == jitwrap.hash_arg(b) and hash(jitwrap.hash_arg(a)) == hash(jitwrap.hash_arg(b))


def test_unkeyable_arguments_raise():
    for arg in ({1: "x", "a": "y"}, object(), nested(600), holding_itself()):
        with pytest.raises(UnkeyableArgument):
            jitwrap.hash_arg(arg)


# ---- to_module ------------------------------------------------------------------------------


def test_to_module_adapters():
    m = Nested().train()
    assert jitwrap.to_module(m) is m and jitwrap.to_module(m, object()) is m
    a = jitwrap.to_module(m.forward)
    assert a.module is m and list(a.children()) == [m] and a.training is True
    assert all(name.startswith("module.") for name, _ in a.named_parameters())
    a.eval()
    assert m.training is False and m.lin.training is False

    def f(x, k=0):
        return x + k

    b = jitwrap.to_module(f)
    assert b.module is None and b.__name__ == "f" and type(b).forward.__wrapped__ is f
    b.train()
    assert b.training is False and b(1, k=2) == 3
    assert type(jitwrap.to_module(f)) is not type(b)
    with pytest.raises(AttributeError):
        jitwrap.to_module(functools.partial(f))


# ---- lazy_trace -------------------------------------------------------------------------------


def test_lazy_trace_matches_eager_once_per_signature(log):
    m = Nested()
    wrapper = jitwrap.lazy_trace(m)
    assert wrapper.__self__ is m and wrapper.__name__ == "forward" and wrapper._cached == {}
    for rows in (4, 6):  # shapes share one trace
        args, kwargs = nested_args(rows)
        assert_same(wrapper(*args, **kwargs), m(*args, **kwargs))
    assert len(wrapper._cached) == 1 and log.texts("info") == ["Tracing Nested"]
    args, kwargs = nested_args()
    for scale in (2, 3.0, float("nan"), float("nan")):  # 2.0 is cached, int 2 is not; NaN traces once
        kwargs["scale"] = scale
        assert_same(wrapper(*args, **kwargs), m(*args, **kwargs))
    assert len(wrapper._cached) == 4
    m.eval()
    assert_same(wrapper(*args, **kwargs), m(*args, **kwargs))
    keys = list(wrapper._cached)
    # the flag, then the arguments' keys; the call state holds every module's flag
    assert keys[-1][0] is False and keys[-2][0] is True and keys[-1][1:3] == keys[-2][1:3]
    assert keys[-1][3] == call_state([m]) and keys[-1][3].training == (False, False)


def test_lazy_trace_of_a_function(log):
    def f(x, *, opts):
        return {"out": x * opts["mul"] + opts["add"]}

    wrapper = jitwrap.lazy_trace(f)
    assert not hasattr(wrapper, "__self__")
    x = torch.randn(3)
    for mul in (2, 3):
        assert_same(wrapper(x, opts={"mul": mul, "add": torch.ones(3)}), f(x, opts={"mul": mul, "add": torch.ones(3)}))
    assert log.texts("info") == ["Tracing f", "Tracing f"]
    assert all(key[0] is False for key in wrapper._cached)


OUTPUTS_REASON = "its outputs ({}) cannot be rebuilt exactly from the flat form a trace returns"
# the outputs f returns, its second argument, the log after two calls, how many signatures are stored (eager)
EAGER_CALLS = [
    ("outputs of their own class", lambda x: Outputs(sample=x * 2, aux=x + 1), 1,
     ["Tracing f", "Running f eagerly: " + OUTPUTS_REASON.format("Outputs")], 1),
    ("outputs with keys that do not order", lambda x: {1: x, "a": x + 1}, 1,
     ["Tracing f", "Running f eagerly: " + OUTPUTS_REASON.format("dict")], 1),
    ("argument of its own class", lambda x: x + 1, Tagged("t", a=torch.ones(3)),
     ["Running f eagerly: its arguments cannot be rebuilt exactly from the flat form a trace takes"], 1),
    ("argument without a key", lambda x: x + 1, object(),
     ["Running f eagerly: no trace key for its arguments (cannot form a key from an argument of type object)"], 0),
    ("argument nested 600 deep", lambda x: x + 1, nested(600),
     ["Running f eagerly: no trace key for its arguments (cannot form a key from an argument nested deeper than "
      "100 containers)"], 0),
]


@pytest.mark.parametrize("outputs, extra, lines, stored", [c[1:] for c in EAGER_CALLS], ids=[c[0] for c in EAGER_CALLS])
def test_lazy_trace_runs_eagerly_what_a_trace_would_change(log, outputs, extra, lines, stored):
    def f(x, extra):
        return outputs(x)

    wrapper = jitwrap.lazy_trace(f)
    x = torch.randn(3)
    for _ in range(2):
        assert_same(wrapper(x, extra), f(x, extra))
    assert log.texts("info") == lines and len(wrapper._cached) == stored


NUMBER = "its outputs hold a number computed from tensor sizes, which a trace returns as a tensor"
PIECES = "its outputs hold the pieces of a tensor split by its size ({}), whose count a trace fixes"
NOTES = "the tracer notes: {} might cause the trace to be incorrect"
# the function, the arguments of its calls, why it runs eagerly (None: traced)
SIZE_BOUND = [
    ("size as a number", lambda x: (x * 2, x.shape[0]), [(4, 2), (3, 2)], NUMBER),
    ("number computed from sizes", lambda x: (x, x.size(0) * x.numel() // 2), [(4, 2), (3, 2)], NUMBER),
    ("size", lambda x: x.shape, [(4, 2), (3, 5)], "its outputs hold a torch.Size, whose length a trace fixes"),
    ("length", lambda x: (x + 1, len(x)), [(4, 2), (3, 2)], NOTES.format("Using len to get tensor shape")),
    ("iteration", lambda x: [t * 2 for t in x], [(4, 2), (3, 2)], NOTES.format("Iterating over a tensor")),
    ("unbind", lambda x: x.unbind(0), [(4, 2), (3, 2)], PIECES.format("aten::unbind")),
    ("split", lambda x: x.split(2), [(4, 2), (5, 2)], PIECES.format("aten::split")),
    ("value read on the host", lambda x: x * x.max().item(), [(4, 2), (4, 2)],
     NOTES.format("Converting a tensor to a Python number")),
    # traced: sizes the trace computes, pieces it only uses, a size mixed with a tensor
    ("sizes inside", lambda x: x.reshape(x.shape[0], -1) * 2, [(4, 2, 3), (3, 2, 3)], None),
    ("pieces inside", lambda x: x.chunk(2, -1)[0] + 1, [(4, 2), (3, 2)], None),
    ("size times a tensor", lambda x: x.sum() * x.shape[0], [(4, 2), (3, 2)], None),
]


@pytest.mark.parametrize("f, shapes, reason", [c[1:] for c in SIZE_BOUND], ids=[c[0] for c in SIZE_BOUND])
def test_lazy_trace_of_outputs_bound_to_sizes(log, f, shapes, reason):
    wrapper = jitwrap.lazy_trace(f)
    for shape in shapes * 2:
        x = torch.randn(shape)
        assert_same(wrapper(x), f(x))
    assert log.texts("info") == ["Tracing <lambda>"] + ([f"Running <lambda> eagerly: {reason}"] if reason else [])


def test_trace_with_kwargs_refuses_sizes_it_would_return_as_tensors():
    x = torch.ones(4, 2)
    with pytest.raises(jitwrap.UntraceableOutputs, match=NUMBER):
        jitwrap.trace_with_kwargs(lambda x: (x * 2, x.shape[0]), (x,))
    traced, call_helper = jitwrap.trace_with_kwargs(lambda x: x.shape, (x,))  # one rank: its sizes come back
    assert_same(call_helper(traced)(torch.ones(3, 5)), torch.Size([3, 5]))


def traced_on(road, func, args):
    """``func`` lazily traced, compiled by the trace compiler or traced by
    ``trace_with_kwargs`` on ``args``."""
    if road == "lazy_trace":
        return jitwrap.lazy_trace(func)
    if road == "compiler":
        return jitwrap.AutoTraceCompiler().compile(func, args, {})
    traced, call_helper = jitwrap.trace_with_kwargs(func, args)
    return call_helper(traced)


@pytest.mark.parametrize("road", ["lazy_trace", "compiler", "trace_with_kwargs"])
@pytest.mark.parametrize("grad", [False, True], ids=["no_grad", "grad"])
def test_function_over_a_trainable_module_traces_exactly(road, grad):
    lin = torch.nn.Linear(4, 4)
    x = torch.randn(2, 4)
    with torch.set_grad_enabled(grad):
        fn = traced_on(road, lambda t: lin(t), (x,))
        out, expected = fn(x), lin(x)
    assert_same(out, expected)
    assert out.requires_grad is expected.requires_grad is grad
    if grad:  # the trace holds the parameters, not constants: gradients reach them
        grads = [torch.autograd.grad(y.sum(), lin.weight)[0] for y in (out, expected)]
        torch.testing.assert_close(*grads)


def test_tensor_reached_another_way_runs_eagerly(log):
    holder = types.SimpleNamespace(lin=torch.nn.Linear(4, 4))  # not a module: its parameters go unseen
    wrapper = jitwrap.lazy_trace(lambda t: holder.lin(t))
    x = torch.randn(2, 4)
    for _ in range(2):
        with torch.no_grad():
            assert_same(wrapper(x), holder.lin(x))
    assert log.texts("info") == [
        "Tracing <lambda>", "Running <lambda> eagerly: it reads a tensor that requires grad from outside its arguments "
        "and the parameters of the modules it is, belongs to or names, which a trace would hold as a constant"]


def test_lazy_trace_follows_grad_and_inference_modes(log):
    model = tiny_flux_model()  # trainable, as loaded
    inputs = tiny_flux_inputs()
    wrapper = jitwrap.lazy_trace(model)
    compiler = jitwrap.AutoTraceCompiler()
    with torch.no_grad():
        expected = model(**inputs)[0]
    compiled = compiler.compile(model, (), inputs)  # traced in grad mode
    keys = set()
    for mode, grad in ((torch.enable_grad, True), (torch.inference_mode, False), (torch.enable_grad, True)):
        with mode():
            keys.add(compiler.get_inputs_key(model, (), inputs))
            for out in (wrapper(**inputs)[0], compiled(**inputs)[0]):
                assert out.requires_grad is grad
                torch.testing.assert_close(out.detach(), expected)
    assert len(wrapper._cached) == 2 and len(keys) == 2
    # The compiled trace serves its own mode and hands the other to the model.
    assert log.texts("info").count("Running FluxTransformer2DModel eagerly: grad mode or inference mode differs "
                                   "from the one it was traced in") == 1


class Weighted(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.lin = torch.nn.Linear(2, 2)
        self.register_buffer("offset", torch.ones(2))

    def forward(self, x, n: int = 1):
        return self.lin(x) * n + self.offset


STATE_CHANGES = [
    ("replaced parameter", lambda m: setattr(m.lin, "weight", torch.nn.Parameter(torch.randn(2, 2))), 2),
    ("replaced buffer", lambda m: setattr(m, "offset", torch.full((2,), 5.0)), 2),
    ("cast", lambda m: m.double(), 2),
    ("updated in place", lambda m: m.lin.weight.data.mul_(3), 1),
    ("parameter data swapped", lambda m: setattr(m.lin.weight, "data", torch.randn(2, 2)), 2),
]


@pytest.mark.parametrize("traced", ["module", "bound forward"])
@pytest.mark.parametrize("change, traces", [c[1:] for c in STATE_CHANGES], ids=[c[0] for c in STATE_CHANGES])
def test_changed_parameters_and_buffers(log, change, traces, traced):
    m = Weighted()
    wrapper = jitwrap.lazy_trace(m if traced == "module" else m.forward)
    x = torch.randn(3, 2)
    for n in (1, 2):
        wrapper(x, n=n)
    with torch.no_grad():
        change(m)
    x = x.to(m.lin.weight.dtype)
    for n in (1, 2):  # every stored trace read the old state
        assert_same(wrapper(x, n=n), m(x, n=n))
    assert log.texts("info").count(f"Tracing {wrapper.__name__ if traced == 'bound forward' else 'Weighted'}") == (
        2 * traces)


def test_list_and_tuple_take_their_own_traces():
    def f(x, cfg):
        return x * (3 if isinstance(cfg, list) else 1) * sum(cfg)

    wrapper = jitwrap.lazy_trace(f)
    x = torch.ones(1)
    for cfg in ([1, 1], (1, 1), {1: 0, 1.0: 0}, [1, 1]):
        assert_same(wrapper(x, cfg), f(x, cfg))
    assert len(wrapper._cached) == 3


def test_ts_compiler_calling_rules():
    seen = []

    def with_helper(traced, call_helper, args, kwargs):
        seen.append(("helper", type(args), sorted(kwargs)))
        return traced

    def plain(traced, flat):
        seen.append(("flat", len(flat)))
        return traced

    x = torch.randn(2)
    for compiler in (with_helper, plain):
        wrapper = jitwrap.lazy_trace(lambda x, k: x + k, ts_compiler=compiler)
        torch.testing.assert_close(wrapper(x, k=torch.ones(2)), x + 1)
    assert seen == [("helper", tuple, ["k"]), ("flat", 3)]


@pytest.mark.parametrize("where", ["trace", "ts_compiler"])
def test_failing_trace_leaves_nothing_cached(log, where):
    fail = {"on": True}

    def f(x):
        if where == "trace" and fail["on"]:
            raise ValueError("bad")
        return x + 1

    def compiler(traced, flat):
        if fail["on"]:
            raise ValueError("bad")
        return traced

    wrapper = jitwrap.lazy_trace(f, ts_compiler=compiler if where == "ts_compiler" else None)
    with pytest.raises(ValueError, match="bad"):
        wrapper(torch.zeros(1))
    assert wrapper._cached == {}
    fail["on"] = False
    torch.testing.assert_close(wrapper(torch.zeros(1)), torch.ones(1))
    assert log.texts("info") == ["Tracing f", "Tracing f"] and len(wrapper._cached) == 1


def run_together(calls):
    """Run the calls on threads released at once; their results in order."""
    barrier = threading.Barrier(len(calls))
    results = [None] * len(calls)

    def run(i):
        barrier.wait()
        results[i] = calls[i]()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(calls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def test_concurrent_first_calls_trace_once(log):
    m = Nested()
    wrapper = jitwrap.lazy_trace(m)
    calls = [nested_args() for _ in range(6)]
    results = run_together([functools.partial(wrapper, *args, **kwargs) for args, kwargs in calls])
    for (args, kwargs), out in zip(calls, results):
        assert_same(out, m(*args, **kwargs))
    assert log.texts("info") == ["Tracing Nested"] and len(wrapper._cached) == 1


def test_concurrent_traces_silence_only_their_own_warnings(log):
    wrappers = [jitwrap.lazy_trace(Nested()) for _ in range(8)]
    filters_before = list(warnings.filters)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        filters_inside = list(warnings.filters)
        results = run_together([functools.partial(w, *nested_args()[0]) for w in wrappers])
        assert [x is y for x, y in zip(warnings.filters, filters_inside)] == [True] * len(filters_inside)
        assert len(warnings.filters) == len(filters_inside)
    assert [str(w.message) for w in seen] == [] and all(r is not None for r in results)
    assert list(warnings.filters) == filters_before


def test_quiet_scope_is_per_thread_and_reentrant():
    quiet = ThreadQuietWarnings("expected")
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        filters = list(warnings.filters)
        with quiet:
            with quiet:
                warnings.warn("expected, nested")
            warnings.warn("expected, after the inner scope")
            warnings.warn("unexpected")
            other = threading.Thread(target=warnings.warn, args=("expected, on another thread",))
            other.start()
            other.join()
        warnings.warn("expected, outside")
        assert list(warnings.filters) == filters
    assert sorted(str(w.message) for w in seen) == ["expected, on another thread", "expected, outside", "unexpected"]


def test_tracer_doubts_are_collected_on_their_thread_outside_torch_and_trusted_code():
    doubts = TracerDoubts(trusted_modules=r"mine\.")
    note = "Converting a tensor to a Python index might cause the trace to be incorrect. More."

    def warn(module, text=note, category=torch.jit.TracerWarning):
        warnings.warn_explicit(text, category, "f.py", 1, module=module)

    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        with doubts.collecting() as notes:
            for module in ("user", "torch.nn.functional", "mine.ops", "torch.jit.user"):
                warn(module)
            warn("user", "another warning", UserWarning)
            other = threading.Thread(target=warn, args=("user",))
            other.start()
            other.join()
    assert notes == [note, note]  # collected and silenced: from "user" and "torch.jit.user"
    # Shown: torch's own note (torch silences those itself) and the other thread's; trusted code's is silenced.
    assert sorted(str(w.message) for w in seen) == sorted(["another warning", note, note])


def test_fused_triton_ops_are_recorded_by_the_tracer():
    from zolvane.nn.functional import skip_layer_norm

    def norm(x, w, b):
        return skip_layer_norm(x, 8, w, b, residual=x, return_residual=True)

    w, b = torch.randn(8), torch.randn(8)
    traced = jitwrap._jit_trace(norm, (torch.randn(4, 8), w, b))
    assert [n.kind() for n in traced.graph.nodes()].count("zolvane::skip_layer_norm") == 1
    # The trace runs the kernel on new data, as eager does.
    x = torch.randn(4, 8)
    for got, want in zip(traced(x, w, b), norm(x, w, b)):
        torch.testing.assert_close(got, want)
    torch.testing.assert_close(traced(x, w, b)[0], torch.nn.functional.layer_norm(2 * x, (8,), w, b),
                               atol=1e-4, rtol=1e-4)


@pytest.mark.parametrize("forced", [False, True], ids=["fused-gemm", "scaled-mm-epilogue"])
def test_traced_fp8_linear_records_its_fused_op(monkeypatch, forced):
    # Both roads of the fp8 layer (the fused GEMM; the scaled matmul and a row
    # epilogue) are one recorded operator.
    from zolvane.nn.modules import Fp8QuantLinear
    from zolvane.quantization.lowbits import Fp8QuantLinear as HostFp8Linear

    monkeypatch.setenv("ZOLVANE_FORCE_TORCH_SCALED_MM", "1" if forced else "0")
    torch.manual_seed(0)
    layer = Fp8QuantLinear(HostFp8Linear.from_linear(torch.nn.Linear(64, 24).half(), act_per_tensor=False))
    traced = jitwrap._jit_trace(layer, (torch.randn(2, 3, 64).half(),))
    kinds = [n.kind() for n in traced.inlined_graph.nodes()]
    assert kinds.count("zolvane::quant_fp8_act_matmul_and_act") == 1
    x = torch.randn(2, 3, 64).half()
    torch.testing.assert_close(traced(x), layer(x))


# ---- AutoTraceCompiler ---------------------------------------------------------------------


def test_compiler_keys_and_identity():
    compiler = jitwrap.AutoTraceCompiler()
    t = torch.zeros(2)
    tensor_key = (torch.Tensor, t.device, t.dtype, 1)
    assert compiler.get_inputs_key(None, (t,), {}) == ((tuple, (tensor_key,)), (dict, ()), call_state([]),
                                                       (True, False))
    assert compiler.get_inputs_key(None, (t,), {}) == compiler.get_inputs_key(print, (torch.ones(5),), {})
    assert compiler.get_outputs_key(None, t) == (tensor_key,)
    assert compiler.get_outputs_key(None, {1: t, "a": t}) is None
    m = Nested().eval()
    fn = compiler.compile(m, *nested_args())
    assert fn.__self__ is m and fn.__name__ == "forward" and fn.__wrapped__ == m.forward
    args, kwargs = nested_args()
    assert_same(fn(*args, **kwargs), m(*args, **kwargs))
    assert compiler.compile(m, *nested_args()) is not fn


def test_compiler_flag_per_thread_and_nested():
    seen = []

    def ts_compiler(traced, flat):
        seen.append(compiler.is_compiling())
        if len(seen) == 1:
            compiler.compile(lambda x: x * 2, (torch.zeros(1),), {})  # nested: the outer flag stays up
            seen.append(compiler.is_compiling())
            other = threading.Thread(target=lambda: seen.append(compiler.is_compiling()))
            other.start()
            other.join()
        return traced

    compiler = jitwrap.AutoTraceCompiler(ts_compiler=ts_compiler)
    assert compiler.is_compiling() is False
    fn = compiler.compile(lambda x: x + 1, (torch.zeros(1),), {})
    assert seen == [True, True, True, False] and compiler.is_compiling() is False
    torch.testing.assert_close(fn(torch.ones(1)), torch.full((1,), 2.0))

    def broken(traced, flat):
        raise RuntimeError("compile step")

    compiler.ts_compiler = broken
    with pytest.raises(RuntimeError, match="compile step"):
        compiler.compile(lambda x: x, (torch.zeros(1),), {})
    assert compiler.is_compiling() is False


def trace_driven(func):
    """What a compile driver does with the trace compiler: one compiled function per
    input key."""
    compiler, compiled = jitwrap.AutoTraceCompiler(), {}

    def call(*args, **kwargs):
        key = compiler.get_inputs_key(func, args, kwargs)
        if key not in compiled:
            compiled[key] = compiler.compile(func, args, kwargs)
        return compiled[key](*args, **kwargs)

    call.compiled = compiled
    return call


def traced_per_key(road, func):
    return jitwrap.lazy_trace(func) if road == "lazy_trace" else trace_driven(func)


def branch_on_rank(x):
    return x.mean(1) if x.dim() == 3 else x * 2


@pytest.mark.parametrize("road", ["lazy_trace", "compiler"])
@pytest.mark.parametrize("ranks", [(2, 3), (3, 2)], ids=["2-D first", "3-D first"])
def test_rank_selects_the_trace(road, ranks):
    fn = traced_per_key(road, branch_on_rank)
    for rank in ranks * 2:
        x = torch.randn((2, 3, 4)[:rank])
        assert_same(fn(x), branch_on_rank(x))


@pytest.mark.parametrize("road", ["lazy_trace", "compiler"])
def test_flux_ids_of_either_rank(road):
    """diffusers' Flux still takes ids with a batch dimension (and drops it)."""
    model = tiny_flux_model()
    fn = traced_per_key(road, model)
    with torch.no_grad():
        for batched in (False, True, False):
            inputs = tiny_flux_inputs()
            if batched:
                inputs.update(txt_ids=inputs["txt_ids"][None], img_ids=inputs["img_ids"][None])
            torch.testing.assert_close(fn(**inputs)[0], model(**inputs)[0])


@pytest.mark.parametrize("road", ["lazy_trace", "compiler"])
def test_hooks_of_the_traced_module_run(road):
    lin = torch.nn.Linear(2, 2).requires_grad_(False)
    lin.register_forward_pre_hook(lambda m, args: (args[0] * 2,))
    lin.register_forward_hook(lambda m, args, out: out + 1)
    x = torch.randn(3, 2)
    fn = traced_per_key(road, lin)
    for _ in range(2):
        assert_same(fn(x), lin(x))


@pytest.mark.parametrize("road", ["lazy_trace", "compiler"])
def test_replaced_weights_are_traced_again(road):
    m = Weighted()
    fn = traced_per_key(road, m)
    x = torch.randn(3, 2)
    fn(x)
    with torch.no_grad():
        m.load_state_dict({name: t * 3 for name, t in m.state_dict().items()}, assign=True)
    for _ in range(2):
        assert_same(fn(x), m(x))
