"""The decomposition table used when graphs are captured for Inductor."""


def select_decomp_table():
    """Inductor's own table, fetched afresh (it depends on Inductor's settings)."""
    from torch._inductor.decomposition import select_decomp_table as inductor_decomp_table

    return inductor_decomp_table()
