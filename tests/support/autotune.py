"""A stand-in for GPU benchmarking, so that autotuned kernels tune on the CPU.

Triton's autotuner times each candidate configuration with a GPU benchmarker,
which does not exist under the interpreter.  ``FakeBenchmark.install`` replaces
the timing only: every candidate is still launched once (so a candidate that
fails to run fails the test), and its "time" comes from ``timing(config)``, which
a test sets to pick the winner.  Every benchmarked configuration is recorded.
"""
from typing import Callable, List, Tuple

from triton import Config
from triton.runtime.autotuner import Autotuner


class FakeBenchmark:
    def __init__(self):
        # Equal times by default: the first candidate wins.
        self.timing: Callable[[Config], float] = lambda config: 1.0
        self.benchmarked: List[Tuple[str, Config]] = []
        self._current = None

    def install(self, monkeypatch) -> "FakeBenchmark":
        original_bench = Autotuner._bench
        bench = self

        def _bench(tuner, *args, config, **meta):
            bench._current = config
            bench.benchmarked.append((tuner.base_fn.__name__, config))
            return original_bench(tuner, *args, config=config, **meta)

        def do_bench(kernel_call, quantiles):
            kernel_call()
            t = float(bench.timing(bench._current))
            return [t, t, t] if quantiles else t

        monkeypatch.setattr(Autotuner, "_bench", _bench)
        # A plain property outranks the instance cache of Triton's cached_property.
        monkeypatch.setattr(Autotuner, "do_bench", property(lambda tuner: do_bench))
        return self

    def prefer(self, predicate: Callable[[Config], bool]) -> None:
        """Makes the configurations that satisfy ``predicate`` the fastest."""
        self.timing = lambda config: 0.5 if predicate(config) else 1.0
