"""Autotuning whose results outlive the process.

``cached_autotune`` stands where Triton's ``autotune`` would: the ``KeepBest`` it
builds loads the best configuration per tuning key from one JSON file in Triton's
cache when the kernel module is imported, and rewrites that file after a launch
that tuned a new key.  ``cached_heuristics`` gives Triton's heuristics wrapper the
``cache_key`` that names the file.  With the disk cache switched off (see
``zolvane.kernels.utils.enabled_triton_autotune_cache``) both are Triton's own.

A configuration tuned for one GPU may not even launch on another, so, as with
Triton's own cache, the files of each GPU target and Triton release live in a
directory of their own.  The target is known at once under the interpreter; on a
GPU it is asked at the first launch (asking at import would start the driver).
"""
import contextlib
import hashlib
import json
import os
from pathlib import Path
from typing import Dict

import triton

try:
    import fcntl
except ImportError:  # not on POSIX
    fcntl = None

from triton.runtime import autotune, Autotuner, Config, Heuristics, heuristics
from triton.runtime.cache import get_cache_manager

from .utils import enabled_triton_autotune_cache

if not enabled_triton_autotune_cache():
    cached_autotune = autotune
    cached_heuristics = heuristics
else:
    from ..utils.checks import check_exact_type
    from ..utils.compat import autotuner_timing_args, jit_cache_key, triton_interpreter_on, triton_target
    from ..utils.logging import logger

    def cache_directory_key(target: str) -> str:
        """The cache-manager key of the directory holding the files of one GPU
        target under the installed Triton."""
        return hashlib.sha256(f"zolvane_triton_autotune\0{target}\0{triton.__version__}".encode()).hexdigest()

    @contextlib.contextmanager
    def _exclusive(directory):
        """Holds an exclusive lock on the cache directory itself for the block: no
        lock file is created, and the kernel drops the lock of a process that
        dies.  Without flock (or a local directory) the block runs unlocked."""
        if not directory or fcntl is None:
            yield
            return
        fd = os.open(directory, os.O_RDONLY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            yield
        finally:
            os.close(fd)  # releases the lock

    def config_to_dict(config: Config) -> Dict:
        return {
            "kwargs": config.kwargs,
            "num_warps": config.num_warps,
            "num_ctas": config.num_ctas,
            "num_stages": config.num_stages,
            "maxnreg": config.maxnreg,
        }

    def _untimed_bench(kernel_call, quantiles=None):
        from triton.runtime.errors import InterpreterError

        try:
            kernel_call()
            t = 1.0
        except InterpreterError:
            # A candidate the kernel refuses (a failed compile-time assertion
            # surfaces this way): unusable, as the compiler would report it.
            t = float("inf")
        return [t, t, t] if quantiles else t

    class KeepBest(Autotuner):
        def __init__(
            self,
            fn,
            arg_names,
            configs,
            key,
            reset_to_zero,
            restore_value,
            pre_hook=None,
            post_hook=None,
            prune_configs_by: Dict = None,
            warmup=25,
            rep=100,
            use_cuda_graph=False,
        ):
            check_exact_type("prune_configs_by", prune_configs_by, dict, none_ok=True)
            warmup, rep, use_cuda_graph = autotuner_timing_args(warmup, rep, use_cuda_graph)
            super().__init__(
                fn,
                arg_names,
                configs,
                key,
                reset_to_zero,
                restore_value,
                pre_hook,
                post_hook,
                prune_configs_by,
                warmup,
                rep,
                use_cuda_graph,
            )
            if self._do_bench is None and triton_interpreter_on():
                # No GPU timer under the interpreter: every candidate still runs
                # once, and the first one wins.
                self._do_bench = _untimed_bench
            self.configs_data = [config_to_dict(c) for c in self.configs]
            self.cache_key = "zolvane_triton_autotune_" + jit_cache_key(self.fn)
            self.cache_mgr = None
            self._loaded = False
            if triton_interpreter_on():
                self._load_results()
            self._cache_size = len(self.cache)

        def _load_results(self) -> None:
            """Reads the results stored for the current GPU target, once."""
            self._loaded = True
            try:
                self.cache_mgr = get_cache_manager(cache_directory_key(triton_target()))
                path = self.cache_mgr.get_file(self.cache_key)
            except Exception as e:  # no usable cache directory: tune in memory only
                logger.warning(f"No autotune cache directory ({type(e).__name__}: {e}); results are not kept")
                self.cache_mgr = path = None
            if path:
                try:
                    self.cache.update(self._read_results(path))
                except Exception as e:  # a broken file must not break the import
                    logger.warning(
                        f"Ignoring unusable autotune cache file {path} ({type(e).__name__}: {e}); starting afresh"
                    )
                    self._write_results()

        def _read_results(self, path) -> Dict:
            """The stored results of the current candidate list, or nothing when the
            file was written for another list.  Raises on a file that is not a JSON
            object; an entry that is not a key and a candidate is left out (and
            dropped from the file at its next write)."""
            stored_results = json.loads(Path(path).read_text())
            if not isinstance(stored_results, dict):
                raise ValueError("the file does not hold a JSON object")
            if stored_results.pop("configs_data", None) != self.configs_data:
                return {}
            results, unusable = {}, []
            for name, stored in stored_results.items():
                try:
                    key = json.loads(name)
                    if not isinstance(key, list):
                        raise ValueError("not a key")
                    results[tuple(key)] = self.configs[self.configs_data.index(stored)]
                except (ValueError, TypeError):  # not JSON, not hashable, not a candidate
                    unusable.append(name)
            if unusable:
                logger.warning(f"Ignoring {len(unusable)} unusable entries of autotune cache file {path}: "
                               f"{', '.join(unusable[:3])}")
            return results

        def _write_results(self) -> None:
            """Writes this tuner's results merged with what is on disk: processes
            tuning the same kernel at once (one per GPU) each add their keys, and
            this tuner learns theirs.  The file is replaced atomically."""
            if self.cache_mgr is None:
                return
            try:
                with _exclusive(getattr(self.cache_mgr, "cache_dir", None)):
                    self._merge_stored_results()
                    data = {"configs_data": self.configs_data}
                    for key, config in self.cache.items():
                        data[json.dumps(key)] = config_to_dict(config)
                    self.cache_mgr.put(json.dumps(data), self.cache_key)
            except Exception as e:  # the kernel ran; losing the record is not fatal
                logger.warning(f"Could not write autotune cache file {self.cache_key} ({type(e).__name__}: {e})")

        def _merge_stored_results(self) -> None:
            path = self.cache_mgr.get_file(self.cache_key)
            if not path:
                return
            try:
                stored = self._read_results(path)
            except Exception:  # unreadable or half-foreign: ours replaces it
                return
            for key, config in stored.items():
                self.cache.setdefault(key, config)

        def run(self, *args, **kwargs):
            if not self._loaded:
                self._load_results()
                self._cache_size = len(self.cache)
            ret = super().run(*args, **kwargs)
            if self._cache_size < len(self.cache):
                self._write_results()
                # Also after a failed write: the next new result tries again.
                self._cache_size = len(self.cache)
            return ret

    def cached_autotune(
        configs,
        key,
        prune_configs_by=None,
        reset_to_zero=None,
        restore_value=None,
        pre_hook=None,
        post_hook=None,
        warmup=25,
        rep=100,
        use_cuda_graph=False,
    ):
        def decorator(fn):
            return KeepBest(
                fn,
                fn.arg_names,
                configs,
                key,
                reset_to_zero,
                restore_value,
                pre_hook=pre_hook,
                post_hook=post_hook,
                prune_configs_by=prune_configs_by,
                warmup=warmup,
                rep=rep,
                use_cuda_graph=use_cuda_graph,
            )

        return decorator

    class CachedHeuristics(Heuristics):
        def __init__(self, fn, arg_names, values) -> None:
            super().__init__(fn, arg_names, values)
            self.cache_key = "zolvane_triton_heuristics_" + jit_cache_key(self.fn)

    def cached_heuristics(values):
        def decorator(fn):
            return CachedHeuristics(fn, fn.arg_names, values)

        return decorator
