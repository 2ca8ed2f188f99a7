"""Op calls run in forked children, and what is examined of each.

Shared by the fuzz run of every op library and the operand tables of the fused
operators.  A call that crashes or hangs its child is reported as such (and the
calls after it run in a fresh child), so a crash fails the test instead of
killing pytest.  ``examine`` is the full examination of one call: a refusal or a
result, inputs left untouched (the outputs an op declares it writes aside), no
undeclared alias, and, for a call on the CPU, meta agreeing with it and a
result that does not change with the memory around the operands.
"""
import faulthandler
import os
import pickle
import resource
import select
import signal
import time

import torch
# Custom operators import TorchDynamo at their first call: done once here, not
# again in every forked child.
import torch._dynamo  # noqa: F401

from support.native_samples import overload

CALL_SECONDS = 20.0
CHILD_EXTRA_MEMORY = 3 << 30
BAD_OUTCOMES = ("crash", "hang", "unchecked input", "input mutated", "undeclared alias", "meta disagrees",
                "reads foreign memory")
# Refusals that only an unchecked argument produces: torch's own internal
# assertions, a device number read from memory nothing wrote, a size list grown
# from an unbounded integer; and the text of a check that says nothing of what it
# expected.
UNCHECKED_INPUT_TEXTS = ("INTERNAL ASSERT FAILED", "Unknown device", "larger than max_size()",
                         "Could this error message be improved?")


def _bytes_of(t):
    # A fresh tensor of standard strides: contiguous() keeps a one-element
    # tensor's odd stride, which a byte view refuses.
    dense = torch.empty(t.shape, dtype=t.dtype).copy_(t.detach())
    return bytes(dense.view(-1).view(torch.uint8).tolist()) if t.numel() else b""


def _snapshot(value):
    if not isinstance(value, torch.Tensor):
        return None
    if value.device.type == "meta":
        return ("meta", value.shape, value.stride(), value.dtype)
    return ("data", value.shape, value.stride(), value.dtype, _bytes_of(value))


def _storages(value):
    if isinstance(value, torch.Tensor) and value.device.type != "meta" and value.untyped_storage().nbytes():
        yield value.untyped_storage().data_ptr()
    elif isinstance(value, (list, tuple)):
        for item in value:
            yield from _storages(item)


def map_tensors(args, kwargs, fn):
    def one(value):
        if isinstance(value, torch.Tensor):
            return fn(value)
        if isinstance(value, list):
            return [one(item) for item in value]
        return value
    return [one(a) for a in args], {k: one(v) for k, v in kwargs.items()}


def _flat_tensors(args, kwargs):
    found = []
    map_tensors(args, kwargs, found.append)
    return found


def _written(key, args, kwargs):
    """The tensors of the call that the op declares it writes (its outputs
    passed as arguments)."""
    arguments = overload(key)._schema.arguments
    written = []
    for i, argument in enumerate(arguments):
        if argument.alias_info is None or not argument.alias_info.is_write:
            continue
        value = args[i] if i < len(args) else kwargs.get(argument.name)
        if isinstance(value, torch.Tensor):
            written.append(value)
    return written


def _outputs(key, args, kwargs, result):
    """What a call produced: the tensors it returned, then those it wrote."""
    returned = [t for t in torch.utils._pytree.tree_leaves(result) if isinstance(t, torch.Tensor)]
    return returned + _written(key, args, kwargs)


def on_meta(t):
    """The same view (sizes, strides, offset) of a meta storage."""
    storage = torch.empty(t.untyped_storage().nbytes() // t.element_size(), dtype=t.dtype, device="meta")
    return storage.as_strided(t.shape, t.stride(), t.storage_offset())


PADDING_BYTES = 4096


def _in_padded_storage(fill):
    """The same view of a copy of its storage, with PADDING_BYTES of `fill` on
    either side of it."""
    def move(t):
        nbytes = t.untyped_storage().nbytes()
        padded = torch.full((nbytes + 2 * PADDING_BYTES,), fill, dtype=torch.uint8)
        padded[PADDING_BYTES:PADDING_BYTES + nbytes] = torch.empty(0, dtype=torch.uint8).set_(t.untyped_storage())
        moved = torch.empty(0, dtype=t.dtype)
        moved.set_(padded.untyped_storage(), t.storage_offset() + PADDING_BYTES // t.element_size(), t.shape,
                   t.stride())
        return moved
    return move


def _cross_checks(key, args, kwargs, outputs):
    """For a call accepted on the CPU: the meta call agrees on the layout of
    every output, and the outputs do not change with the memory around the
    operands."""
    op = overload(key)
    meta_args, meta_kwargs = map_tensors(args, kwargs, on_meta)
    try:
        meta_outputs = _outputs(key, meta_args, meta_kwargs, op(*meta_args, **meta_kwargs))
    except Exception as error:  # noqa: BLE001 - a refusal on meta is itself the finding
        return "meta disagrees", f"refused on meta: {str(error).splitlines()[0][:150]}"
    if len(meta_outputs) != len(outputs):
        return "meta disagrees", f"{len(outputs)} outputs on the CPU, {len(meta_outputs)} on meta"
    for out, meta in zip(outputs, meta_outputs):
        same, _ = torch._prims_common.check_significant_strides(out, meta, only_cuda=False)
        if (meta.shape, meta.dtype) != (out.shape, out.dtype) or not same:
            return "meta disagrees", (f"cpu {tuple(out.shape)} {out.stride()} {out.dtype}, "
                                      f"meta {tuple(meta.shape)} {meta.stride()} {meta.dtype}")
    results = set()
    # 0x7f bytes are huge floats (or NaN) in every float dtype: nothing read
    # from them stays unnoticed in the result.
    for fill in (0x00, 0x7F):
        padded_args, padded_kwargs = map_tensors(args, kwargs, _in_padded_storage(fill))
        result = op(*padded_args, **padded_kwargs)
        results.add(tuple(_bytes_of(t) for t in _outputs(key, padded_args, padded_kwargs, result)))
    if len(results) > 1 or tuple(_bytes_of(t) for t in outputs) not in results:
        return "reads foreign memory", "result changes with the memory around the operands"
    return None


def _meta_refusal(key, args, kwargs, cpu_error):
    """For a call refused on the CPU: None when meta refuses it with an error of
    the same type, else what meta did."""
    meta_args, meta_kwargs = map_tensors(args, kwargs, on_meta)
    try:
        meta = overload(key)(*meta_args, **meta_kwargs)
    except Exception as error:  # noqa: BLE001 - the refusal is what is compared
        if type(error) is type(cpu_error):
            return None
        return f"refused as {type(error).__name__} on meta, as {type(cpu_error).__name__} on the CPU"
    shapes = [(tuple(t.shape), t.dtype) for t in _outputs(key, meta_args, meta_kwargs, meta)]
    return f"meta gives {shapes} where the CPU refuses: {str(cpu_error).splitlines()[0][:120]}"


def examine(key, args, kwargs):
    """The full examination of one call: (outcome, detail).  A refused call
    leaves every input as it was; an accepted one every input but the outputs
    the op declares it writes."""
    flat_inputs = _flat_tensors(args, kwargs)
    written = {id(t) for t in _written(key, args, kwargs)}
    before = [_snapshot(t) for t in flat_inputs]
    input_storages = set(_storages(flat_inputs))
    try:
        result = overload(key)(*args, **kwargs)
    except Exception as error:  # every Python-level refusal is an acceptable end
        text = str(error)
        if any(marker in text for marker in UNCHECKED_INPUT_TEXTS):
            return "unchecked input", text.splitlines()[0][:200]
        if [_snapshot(t) for t in flat_inputs] != before:
            return "input mutated", f"by a call refused with {type(error).__name__}"
        on_cpu = flat_inputs and all(t.device.type == "cpu" for t in flat_inputs)
        if on_cpu:
            disagreement = _meta_refusal(key, args, kwargs, error)
            if disagreement:
                return "meta disagrees", disagreement
        return "error", f"{type(error).__name__}: {text.splitlines()[0][:240] if text else ''}"
    after = [_snapshot(t) for t in flat_inputs]
    if any(id(t) not in written and now != then for t, now, then in zip(flat_inputs, after, before)):
        return "input mutated", ""
    if input_storages & set(_storages(result)):
        return "undeclared alias", ""
    if flat_inputs and all(t.device.type == "cpu" for t in flat_inputs):
        return _cross_checks(key, args, kwargs, _outputs(key, args, kwargs, result)) or ("ok", "")
    return "ok", ""


def run_in_child(key, args, kwargs, seconds=CALL_SECONDS):
    """Runs one op call in a forked child: (outcome, detail)."""
    return run_calls_in_child(key, [(args, kwargs)], seconds)[0]


def run_calls_in_child(key, calls, seconds=CALL_SECONDS, answer=None):
    """Runs op calls, (args, kwargs) pairs, one after the other in a forked
    child: one answer per call, as `answer(key, args, kwargs)` gives it
    (``examine``'s (outcome, detail) by default).  The child answers each call
    as it finishes, so a call that crashes or hangs it is reported as such
    (("crash" or "hang", detail)), and the calls after it run in a fresh
    child."""
    outcomes = []
    while len(outcomes) < len(calls):
        outcomes += _answers_of_one_child(key, calls[len(outcomes):], seconds, answer or examine)
    return outcomes


def _child_runs(key, calls, write_end, answer):
    """The child's side: limits, then one length-prefixed answer per call."""
    faulthandler.disable()  # a crash is reported by the parent, not dumped here
    # The parent's OpenMP threads do not exist in the child: one thread keeps
    # parallel regions from waiting on them.
    torch.set_num_threads(1)
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    with open("/proc/self/statm") as statm:
        virtual = int(statm.read().split()[0]) * resource.getpagesize()
    limit = virtual + CHILD_EXTRA_MEMORY
    if hard == resource.RLIM_INFINITY or limit < hard:
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    for args, kwargs in calls:
        pickled = pickle.dumps(answer(key, args, kwargs))
        data = len(pickled).to_bytes(8, "little") + pickled
        while data:
            data = data[os.write(write_end, data):]


def _answers_of_one_child(key, calls, seconds, answer):
    """Answers of one forked child to `calls`, up to the first call that
    crashes or hangs it (reported as such), each call within `seconds`."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # child: never returns into pytest
        status = 0
        try:
            os.close(read_end)
            _child_runs(key, calls, write_end, answer)
        except BaseException:  # noqa: BLE001 - anything left is reported by the exit status
            status = 3
        finally:
            os._exit(status)
    os.close(write_end)
    answers, received = [], b""
    deadline = time.monotonic() + seconds
    try:
        while len(answers) < len(calls):
            size = int.from_bytes(received[:8], "little") if len(received) >= 8 else None
            if size is not None and len(received) >= 8 + size:
                answers.append(pickle.loads(received[8:8 + size]))
                received = received[8 + size:]
                deadline = time.monotonic() + seconds
                continue
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                return answers + [("hang", f"no answer within {seconds:.0f} s")]
            ready, _, _ = select.select([read_end], [], [], remaining)
            if ready:
                chunk = os.read(read_end, 1 << 16)
                if not chunk:
                    break
                received += chunk
    finally:
        os.close(read_end)
    _, status = os.waitpid(pid, 0)
    if len(answers) == len(calls):
        return answers
    if os.WIFSIGNALED(status):
        return answers + [("crash", f"killed by signal {os.WTERMSIG(status)}")]
    return answers + [("crash", f"exit status {os.WEXITSTATUS(status)}")]
