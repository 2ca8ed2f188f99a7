"""A stand-in for the package logger that records what modules log."""


class LogRecorder:
    def __init__(self):
        self.records = []

    def _recorder(level):
        def record(self, text, **kwargs):  # exc_info and the like: the text is what is checked
            self.records.append((level, text))

        return record

    debug = _recorder("debug")
    vinfo1 = _recorder("vinfo1")
    info = _recorder("info")
    warning = _recorder("warning")
    error = _recorder("error")
    exception = _recorder("exception")

    def isEnabledFor(self, level):
        return True  # everything is recorded

    @classmethod
    def installed(cls, monkeypatch, module):
        """A recorder standing in for ``module.logger`` for one test."""
        recorder = cls()
        monkeypatch.setattr(module, "logger", recorder)
        return recorder

    def texts(self, level=None):
        return [text for lvl, text in self.records if level is None or lvl == level]
