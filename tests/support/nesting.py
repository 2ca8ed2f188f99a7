"""Arguments that nest too deep for a recursive walk."""


def nested(depth, container=list):
    """``depth`` containers deep: lists, tuples, or dicts holding the next level
    under the key "k"."""
    deep = container()
    for _ in range(depth):
        deep = {"k": deep} if container is dict else container((deep,))
    return deep


def holding_itself(container=list):
    """A list (or a dict, under the key "self") that holds itself."""
    loop = container()
    if container is dict:
        loop["self"] = loop
    else:
        loop.append(loop)
    return loop


# name, maker: the deep and self-referencing arguments every walk must refuse.
DEEP_ARGUMENTS = [
    ("list 600 deep", lambda: nested(600)),
    ("dict 600 deep", lambda: nested(600, dict)),
    ("list holding itself", holding_itself),
    ("dict holding itself", lambda: holding_itself(dict)),
]
