"""What decides whether a capture (a CUDA graph, a TorchScript trace) may serve a
call, shared by the capture roads of ``zolvane.cuda`` and ``zolvane.jit``:

- ``argkeys``: keys of call arguments;
- ``callstate``: the state users switch between calls (autocast, dtypes,
  training flags, adapters, processors, hooks) and what a capture holds of its
  modules (``held_state``);
- ``values`` and ``attrreads``: the values a captured forward reads through
  attribute access, what it writes, and putting them back;
- ``sequence``: the one sequence by which every road makes, keeps and gives up
  its captures;
- ``wrapping``: the wrappers' identity, eager calls and compiling flags.
"""
