from .pipeshell import PipeShell
