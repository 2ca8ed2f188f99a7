"""Reads the pins of pyproject.toml for the setup script.

    python3 tools/pins.py key         -> hash of every pin (names the shared environment)
    python3 tools/pins.py FILE-PREFIX -> writes PREFIX.requirements, PREFIX.constraints,
                                         PREFIX.headers (one requirement per line)
"""
import hashlib
import sys
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def pins():
    data = tomllib.loads((ROOT / "pyproject.toml").read_text())
    project = data["project"]
    tool = data["tool"]["zolvane"]
    requirements = (
        list(data["build-system"]["requires"])
        + list(project["dependencies"])
        + [r for group in project.get("optional-dependencies", {}).values() for r in group]
    )
    return requirements, list(tool.get("lock", [])), list(tool.get("native-headers", []))


def main():
    requirements, constraints, headers = pins()
    if sys.argv[1] == "key":
        text = "\n".join(["R"] + requirements + ["C"] + constraints + ["H"] + headers)
        text += "\n" + sys.version.split()[0]
        print(hashlib.sha256(text.encode()).hexdigest()[:16])
        return
    prefix = sys.argv[1]
    Path(prefix + ".requirements").write_text("\n".join(requirements) + "\n")
    Path(prefix + ".constraints").write_text("\n".join(constraints) + "\n")
    Path(prefix + ".headers").write_text("\n".join(headers) + "\n")


if __name__ == "__main__":
    main()
