"""Process-wide cache of attention keys and values for patch-wise execution.

Under pipeline parallelism a model may run one patch of its token sequence at a
time.  An attention layer then passes in the keys and values of the current
patch only; the ledger writes them into the full-sequence tensor it keeps from
earlier calls and hands the whole tensor back.  Outside patch mode a call
replaces the kept tensor whole.

Entries are keyed by (layer type, layer) and hold their layer weakly: an entry
goes away when its layer is collected.
"""
import weakref
from collections.abc import MutableMapping
from typing import Callable, Iterator, List, Optional, Tuple, Union

import torch

from zolvane.distributed.logger import init_logger
from zolvane.distributed.runtime_state import runtime_state_is_initialized
from zolvane.utils.checks import check_exact_type

logger = init_logger(__name__)


class CacheEntry:
    def __init__(self, cache_type: str, num_cache_tensors: int = 1,
                 tensors: Union[None, torch.Tensor, List[torch.Tensor]] = None):
        check_exact_type("cache_type", cache_type, str)
        check_exact_type("num_cache_tensors", num_cache_tensors, int)
        self.cache_type = cache_type
        if tensors is None:
            self.tensors: List[Optional[torch.Tensor]] = [None] * num_cache_tensors
        elif isinstance(tensors, torch.Tensor):
            if num_cache_tensors != 1:
                raise ValueError("num_cache_tensors must be 1 if you pass a single tensor to tensors argument")
            self.tensors = [tensors]
        elif isinstance(tensors, list):
            if num_cache_tensors != len(tensors):
                raise ValueError("num_cache_tensors must be equal to num of tensors")
            self.tensors = list(tensors)
        else:
            raise TypeError(f"tensors must be None, a tensor or a list of tensors, got {type(tensors).__name__}")


class UnregisteredLayerError(KeyError):
    """An update for a layer that was never registered with the ledger."""

    def __str__(self) -> str:  # KeyError would show the message quoted
        return str(self.args[0])


class _LayerTable(MutableMapping):
    """The ledger's table: maps (layer type, layer) to an entry while the layer
    lives.  Layers are compared as Python compares them (by identity for
    modules) and must be hashable and weakly referenceable."""

    def __init__(self):
        self._by_type = {}

    def _layers(self, layer_type, create=False):
        layers = self._by_type.get(layer_type)
        if layers is None and create:
            layers = self._by_type[layer_type] = weakref.WeakKeyDictionary()
        return layers

    @staticmethod
    def _split(key):
        if not (isinstance(key, tuple) and len(key) == 2):
            raise KeyError(key)
        return key

    def __getitem__(self, key):
        layer_type, layer = self._split(key)
        layers = self._layers(layer_type)
        try:
            return layers[layer]
        except (KeyError, TypeError):  # TypeError: not weakly referenceable, so never stored
            raise KeyError(key) from None

    def __setitem__(self, key, entry):
        layer_type, layer = self._split(key)
        try:
            hash(layer)
        except TypeError as e:
            raise TypeError(f"a cached layer must be hashable, got {type(layer).__name__}: {e}") from e
        try:
            self._layers(layer_type, create=True)[layer] = entry
        except TypeError as e:
            raise TypeError(
                f"a cached layer must be weakly referenceable, got {type(layer).__name__}"
            ) from e

    def __delitem__(self, key):
        layer_type, layer = self._split(key)
        layers = self._layers(layer_type)
        try:
            del layers[layer]
        except (KeyError, TypeError):
            raise KeyError(key) from None

    def __iter__(self) -> Iterator[Tuple[str, object]]:
        for layer_type, layers in list(self._by_type.items()):
            for layer in list(layers.keys()):
                yield layer_type, layer

    def __len__(self) -> int:
        return sum(len(layers) for layers in self._by_type.values())


class KvLedger:
    supported_layer = ["attn"]
    supported_cache_type = ["naive_cache"]

    def __init__(self):
        self.cache = _LayerTable()

    def register_cache_entry(self, layer, layer_type: str, cache_type: str = "naive_cache") -> None:
        check_exact_type("layer_type", layer_type, str)
        check_exact_type("cache_type", cache_type, str)
        if layer_type not in self.supported_layer:
            raise ValueError(
                "Layer type: " + layer_type + " is not supported. Supported layer type: " + str(self.supported_layer)
            )
        if cache_type not in self.supported_cache_type:
            raise ValueError(
                "Cache type: " + cache_type + " is not supported. Supported cache type: "
                + str(self.supported_cache_type)
            )
        if (layer_type, layer) in self.cache:
            logger.warning(
                "Cache for [layer_type, layer]: [" + layer_type + ", " + str(layer.__class__)
                + "] is already initialized, resetting the cache..."
            )
        self.cache[(layer_type, layer)] = CacheEntry(cache_type)

    def update_and_get_kv_cache(self, new_kv: Union[torch.Tensor, List[torch.Tensor]], layer, slice_dim: int = 1,
                                layer_type: str = "attn", custom_get_kv: Optional[Callable] = None, **kwargs):
        """Stores ``new_kv`` for ``layer`` (whole, or into the current patch's token
        range along ``slice_dim``) and returns the full cached tensor.  A list
        must be a key/value pair of one shape; it is kept joined along the last
        dimension and returned as a (keys, values) pair of views of the cache."""
        check_exact_type("slice_dim", slice_dim, int)
        check_exact_type("layer_type", layer_type, str)
        is_pair = isinstance(new_kv, list)
        if is_pair:
            _check_kv_pair(new_kv)
            new_kv = torch.cat(new_kv, dim=-1)
        elif not isinstance(new_kv, torch.Tensor):
            raise TypeError(f"new_kv must be a tensor or a [key, value] list, got {type(new_kv).__name__}")
        if custom_get_kv is not None:
            return custom_get_kv(self, new_kv, layer, slice_dim, layer_type, **kwargs)
        stored = self._naive_cache_update(new_kv, layer=layer, slice_dim=slice_dim, layer_type=layer_type, **kwargs)
        if is_pair:
            return torch.chunk(stored, 2, dim=-1)
        return stored

    def _entry(self, layer_type: str, layer) -> CacheEntry:
        try:
            return self.cache[(layer_type, layer)]
        except KeyError:
            raise UnregisteredLayerError(
                f"{type(layer).__name__} has no {layer_type!r} cache in the KV ledger: register it first with "
                f"register_cache_entry(layer, layer_type={layer_type!r})"
            ) from None

    def current_patch_range(self) -> Optional[Tuple[int, int]]:
        """The token range [start, end) that an update writes in place, or None
        when updates replace the cached tensor whole."""
        layout = self._patch_layout()
        return None if layout is None else layout[:2]

    def _patch_layout(self) -> Optional[Tuple[int, int, int]]:
        """The current patch's token range and the sequence's token count, or
        None outside patch-wise execution."""
        if not runtime_state_is_initialized():
            return None
        from zolvane.distributed import get_runtime_state

        state = get_runtime_state()
        if state.num_pipeline_patch == 1 or not state.patch_mode:
            return None
        starts = state.pp_patches_token_start_idx_local
        if starts is None:
            raise RuntimeError(
                "patch mode is on but the runtime state has no patch layout; "
                "call RuntimeState.set_input_parameters first"
            )
        p = state.pipeline_patch_idx
        return starts[p], starts[p + 1], starts[-1]

    def _naive_cache_update(self, new_kv: torch.Tensor, layer, slice_dim: int = 1,
                            layer_type: str = "attn") -> torch.Tensor:
        check_exact_type("slice_dim", slice_dim, int)
        check_exact_type("layer_type", layer_type, str)
        entry = self._entry(layer_type, layer)
        if entry.cache_type != "naive_cache":
            raise NotImplementedError(f"cache type {entry.cache_type!r} has no update rule")
        layout = self._patch_layout()
        if layout is None:
            # The ledger keeps its own copy: later patch updates write into it and
            # must never reach a tensor the caller still holds.
            entry.tensors[0] = new_kv.clone()
            return entry.tensors[0]
        start, end, tokens = layout
        kv_cache = entry.tensors[0]
        if kv_cache is None:
            raise RuntimeError(
                f"the KV cache of {type(layer).__name__} holds no tensor yet: a patch-wise update needs a "
                "whole-sequence update first (run a step with patch mode off)"
            )
        dim = _token_dim(slice_dim, kv_cache.dim())
        if kv_cache.shape[dim] != tokens:
            # The input size changed since the cache was filled: the patch would
            # land among the old sequence's keys and values.
            raise ValueError(
                f"the kv cache holds {kv_cache.shape[dim]} tokens along dim {dim}, but the sequence now has "
                f"{tokens}: run a whole-sequence update at the new size first"
            )
        entry.tensors[0] = self._update_kv_in_dim(
            kv_cache=kv_cache, new_kv=new_kv, dim=slice_dim, start_idx=start, end_idx=end
        )
        return entry.tensors[0]

    def _update_kv_in_dim(self, kv_cache: torch.Tensor, new_kv: torch.Tensor, dim: int, start_idx: int,
                          end_idx: int) -> torch.Tensor:
        check_exact_type("dim", dim, int)
        check_exact_type("start_idx", start_idx, int)
        check_exact_type("end_idx", end_idx, int)
        dim = _token_dim(dim, kv_cache.dim())
        # Item assignment would broadcast a short patch over the whole range,
        # clip a range past the end or convert the patch to the cache's dtype:
        # the patch must fill its range exactly, in the cache's dtype.
        in_range = 0 <= start_idx <= end_idx <= kv_cache.shape[dim]
        target = kv_cache.narrow(dim, start_idx, end_idx - start_idx) if in_range else None
        if target is None or target.shape != new_kv.shape:
            raise ValueError(
                f"keys/values of shape {tuple(new_kv.shape)} do not fit tokens [{start_idx}, {end_idx}) along "
                f"dim {dim} of a kv cache of shape {tuple(kv_cache.shape)}"
            )
        if new_kv.dtype != kv_cache.dtype:
            raise ValueError(
                f"keys/values of dtype {new_kv.dtype} do not fit a kv cache of dtype {kv_cache.dtype}: "
                "run a whole-sequence update in the new dtype first"
            )
        target.copy_(new_kv)
        return kv_cache


def _token_dim(dim: int, ndim: int) -> int:
    """``dim`` of a kv cache of ``ndim`` dimensions, counted from 0."""
    if dim < 0:
        dim += ndim
    if dim < 0:
        raise ValueError(f"'dim' argument {dim - ndim} is out of range for a kv cache of {ndim} dimensions")
    if dim >= ndim:
        raise ValueError(
            "'dim' argument " + str(dim) + " can not bigger or equal than kv cache dimemsions: " + str(ndim)
        )
    return dim


def _check_kv_pair(new_kv: list) -> None:
    # The pair is joined along the last dimension and split back in halves:
    # only a key tensor and a value tensor of one shape, dtype and device come
    # back as they went in (torch.cat would promote fp16 keys beside fp32 values).
    if len(new_kv) != 2 or not all(isinstance(t, torch.Tensor) for t in new_kv):
        raise ValueError(f"a list new_kv must be a [key, value] pair of tensors, got {len(new_kv)} items")
    key, value = new_kv
    for what, of_key, of_value in (("shape", tuple(key.shape), tuple(value.shape)),
                                   ("dtype", key.dtype, value.dtype), ("device", key.device, value.device)):
        if of_key != of_value:
            raise ValueError(f"key and value must have one {what}, got {of_key} and {of_value}")


_KV_LEDGER = KvLedger()


def get_kvledger() -> KvLedger:
    return _KV_LEDGER
