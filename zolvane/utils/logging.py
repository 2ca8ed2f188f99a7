"""The package logger: a standard ``logging`` logger named "zolvane" with one extra
verbose level, ``vinfo1``, between DEBUG and INFO."""
import logging as _logging
import os

VINFO1 = 15
_logging.addLevelName(VINFO1, "VINFO1")


class ZolvaneLogger(_logging.Logger):
    def vinfo1(self, msg, *args, **kwargs):
        if self.isEnabledFor(VINFO1):
            self._log(VINFO1, msg, args, **kwargs)


def _make_logger() -> ZolvaneLogger:
    previous = _logging.getLoggerClass()
    _logging.setLoggerClass(ZolvaneLogger)
    try:
        log = _logging.getLogger("zolvane")
    finally:
        _logging.setLoggerClass(previous)
    if not isinstance(log, ZolvaneLogger):  # created earlier by someone else
        log.__class__ = ZolvaneLogger
    if not log.handlers:
        handler = _logging.StreamHandler()
        handler.setFormatter(_logging.Formatter("[zolvane %(levelname)s] %(message)s"))
        log.addHandler(handler)
        log.propagate = False
    level = os.environ.get("ZOLVANE_LOG_LEVEL")
    if level:
        log.setLevel(level.upper() if not level.isdigit() else int(level))
    elif log.level == _logging.NOTSET:
        log.setLevel(_logging.INFO)
    return log


logger = _make_logger()
