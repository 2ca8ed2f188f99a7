"""Base of the transformer wrappers that run one pipeline stage: under pipeline
parallelism the transformer keeps only this stage's range of blocks.

Blocks are numbered across the named block lists, in the order of the names;
stage r holds a contiguous range of that numbering, either the counts given by
``attn_layer_num_for_pp`` or ceil(total / stages) blocks per stage.
"""
from abc import ABCMeta, abstractmethod
from typing import Dict, List, Tuple, Type

import torch.nn as nn

from zolvane.distributed import (
    get_pipeline_parallel_rank,
    get_pipeline_parallel_world_size,
    get_runtime_state,
    init_logger,
)
from zolvane.utils.attributes import has_attribute
from zolvane.utils.checks import check_exact_type

from .modelshell import ZolModelPipeShell, check_wrap_arguments

logger = init_logger(__name__)


class StageInfo:
    def __init__(self):
        # block-list name -> True when this stage holds the list's last block
        self.after_flags: Dict[str, bool] = {}


class ZolTransformerPipeShell(ZolModelPipeShell, metaclass=ABCMeta):
    def __init__(self, transformer: nn.Module, submodule_classes_to_wrap: List[Type] = [],
                 submodule_name_to_wrap: List = [], submodule_addition_args: Dict = {},
                 transformer_blocks_name: List[str] = ["transformer_blocks"]):
        # The converter checks the arguments first.
        self.stage_info = None
        transformer = self._convert_transformer_for_parallel(
            transformer,
            submodule_classes_to_wrap=submodule_classes_to_wrap,
            submodule_name_to_wrap=submodule_name_to_wrap,
            submodule_addition_args=submodule_addition_args,
            transformer_blocks_name=transformer_blocks_name,
        )
        super().__init__(module=transformer)

    def _convert_transformer_for_parallel(self, transformer: nn.Module, submodule_classes_to_wrap: List[Type] = [],
                                          submodule_name_to_wrap: List = [], submodule_addition_args: Dict = {},
                                          transformer_blocks_name: List[str] = []) -> nn.Module:
        check_wrap_arguments(submodule_classes_to_wrap, submodule_name_to_wrap, submodule_addition_args)
        check_exact_type("transformer_blocks_name", transformer_blocks_name, list)
        if get_pipeline_parallel_world_size() == 1:
            return transformer
        # The split changes the caller's transformer: put its block lists back
        # if a later step fails, so a failed construction changes nothing.
        saved = {name: getattr(transformer, name) for name in transformer_blocks_name if has_attribute(transformer, name)}
        try:
            transformer = self._split_transformer_blocks(transformer, transformer_blocks_name)
            transformer = self._wrap_layers(
                model=transformer,
                submodule_classes_to_wrap=submodule_classes_to_wrap,
                submodule_name_to_wrap=submodule_name_to_wrap,
                submodule_addition_args=submodule_addition_args,
            )
            self._register_cache()
        except BaseException:
            for name, blocks in saved.items():
                setattr(transformer, name, blocks)
            raise
        return transformer

    def _split_transformer_blocks(self, transformer: nn.Module, blocks_name: List[str] = []):
        check_exact_type("blocks_name", blocks_name, list)
        for name in blocks_name:
            if not hasattr(transformer, name):
                raise AttributeError(f"'{transformer.__class__.__name__}' object has no attribute '{name}'.")
        if len(set(blocks_name)) != len(blocks_name):
            raise ValueError(f"block-list names must be distinct, got {blocks_name}")
        attn_layer_num_for_pp = get_runtime_state().parallel_config.pp_config.attn_layer_num_for_pp
        pp_rank = get_pipeline_parallel_rank()
        pp_world_size = get_pipeline_parallel_world_size()

        blocks_list = {name: getattr(transformer, name) for name in blocks_name}
        num_blocks_list = [len(blocks) for blocks in blocks_list.values()]
        self.blocks_idx = {
            name: [sum(num_blocks_list[:i]), sum(num_blocks_list[:i + 1])] for i, name in enumerate(blocks_name)
        }
        ranges = stage_block_ranges(sum(num_blocks_list), pp_world_size, attn_layer_num_for_pp)
        s, e = ranges[pp_rank]

        self.stage_info = StageInfo()
        for name, (blocks_start, blocks_end) in zip(self.blocks_idx.keys(), self.blocks_idx.values()):
            if blocks_end <= s or e <= blocks_start:
                setattr(transformer, name, nn.ModuleList([]))
                self.stage_info.after_flags[name] = False
            elif s <= blocks_start and blocks_end <= e:
                self.stage_info.after_flags[name] = True
            elif s <= blocks_start:
                setattr(transformer, name, blocks_list[name][:-(blocks_end - e)])
                self.stage_info.after_flags[name] = False
            elif blocks_end <= e:
                setattr(transformer, name, blocks_list[name][s - blocks_start:])
                self.stage_info.after_flags[name] = True
            else:
                setattr(transformer, name, blocks_list[name][s - blocks_start:e - blocks_end])
                self.stage_info.after_flags[name] = False
        return transformer

    @abstractmethod
    def forward(self, *args, **kwargs):
        pass

    def _get_patch_height_width(self) -> Tuple[int, int]:
        patch_size = get_runtime_state().backbone_patch_size
        vae_scale_factor = get_runtime_state().vae_scale_factor
        width = get_runtime_state().input_config.width // patch_size // vae_scale_factor
        if get_runtime_state().patch_mode:
            height = get_runtime_state().pp_patches_height[get_runtime_state().pipeline_patch_idx] // patch_size
        else:
            height = sum(get_runtime_state().pp_patches_height) // patch_size
        return height, width


def stage_block_ranges(total: int, pp_world_size: int, attn_layer_num_for_pp=None) -> List[Tuple[int, int]]:
    """The half-open block range of every stage, in stage order.  Refuses counts
    that do not describe ``pp_world_size`` stages of ``total`` blocks, and any
    layout that leaves a stage without blocks."""
    if attn_layer_num_for_pp is not None:
        counts = list(attn_layer_num_for_pp)
        if len(counts) != pp_world_size:
            raise ValueError(
                f"attn_layer_num_for_pp has {len(counts)} entries but the pipeline has {pp_world_size} stages"
            )
        if any(type(c) is not int or c < 1 for c in counts):
            raise ValueError(f"attn_layer_num_for_pp must hold a positive int per stage, got {counts}")
        if sum(counts) != total:
            raise ValueError(
                "Sum of attn_layer_num_for_pp should be equal to the number of all the transformer blocks"
                f" (got {counts} for {total} blocks)"
            )
        return [(sum(counts[:r]), sum(counts[:r + 1])) for r in range(pp_world_size)]
    per_stage = (total + pp_world_size - 1) // pp_world_size
    ranges = [(r * per_stage, min((r + 1) * per_stage, total)) for r in range(pp_world_size)]
    if any(start >= end for start, end in ranges):
        raise ValueError(
            f"{total} transformer blocks spread {per_stage} per stage leave a stage of the {pp_world_size}-stage "
            "pipeline without blocks; give the blocks of every stage in attn_layer_num_for_pp"
        )
    return ranges

