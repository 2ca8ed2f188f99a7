"""The class-proxy registry: which module classes are replaced by which
replacement classes."""
from typing import Dict

from zolvane.utils.checks import check_exact_type

__all__ = ["transform_mgr"]


class TransformManager:
    def __init__(self):
        self._torch_to_zolvane_cls_map = {}

    def update_class_proxies(self, torch2zolvane_class_map: Dict[type, type]):
        check_exact_type("torch2zolvane_class_map", torch2zolvane_class_map, dict)
        self._torch_to_zolvane_cls_map.update(torch2zolvane_class_map)

    def transform_module(self, obj):
        # First registered match wins, whatever the specificity; no match returns
        # the very object passed in.
        for key, val in self._torch_to_zolvane_cls_map.items():
            if isinstance(obj, key):
                return val(obj)
        return obj


transform_mgr = TransformManager()
