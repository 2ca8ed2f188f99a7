"""Arguments that nest too deep for a recursive walk."""


def nested(depth):
    """A list nested ``depth`` lists deep."""
    deep = []
    for _ in range(depth):
        deep = [deep]
    return deep


def holding_itself():
    loop = []
    loop.append(loop)
    return loop
