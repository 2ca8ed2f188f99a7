"""The decomposition table used when graphs are captured for Inductor."""
import torch

aten = torch.ops.aten

# Composite ops that a pre-dispatch capture keeps (they are decomposed below the
# autograd key otherwise) and that Inductor's inner compile mishandles: run as an
# op of its own, an inference dropout returns its input, which Inductor takes for
# a fresh buffer and overwrites with later results.
_PRE_DISPATCH_COMPOSITES = [aten.dropout, aten.alpha_dropout, aten.feature_dropout, aten.feature_alpha_dropout]


def select_decomp_table():
    """Inductor's own table (fetched afresh: it depends on Inductor's settings)
    with the composite ops above decomposed."""
    from torch._decomp import get_decompositions
    from torch._inductor.decomposition import select_decomp_table as inductor_decomp_table

    return {**inductor_decomp_table(), **get_decompositions(_PRE_DISPATCH_COMPOSITES)}
