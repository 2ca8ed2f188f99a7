"""Bindings to PyTorch and Triton internals that moved between releases.

Everything that depends on where the pinned torch/Triton keep an internal API is
bound here, once, so that the rest of the package calls one stable name.  Each
section names the internal it binds.
"""
