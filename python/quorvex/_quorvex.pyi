# The extension behind the quorvex package; the package's own names are
# annotated in its modules.
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np

__version__: str
PATCH_SIDE: int

class Cancelled(Exception): ...

class Options:
    """The options of one detect run, shared by detect, detect_slabs and detect_path."""

    threads: int
    reference: bool
    keep_patches: bool
    memory_budget: int
    progress: Optional[Callable[[int, str, int, Optional[str], float], Any]]
    ticks: bool
    def __init__(
        self,
        *,
        threads: int = 0,
        reference: bool = False,
        keep_patches: bool = False,
        memory_budget: int = 0,
        progress: Optional[Callable[[int, str, int, Optional[str], float], Any]] = None,
        ticks: bool = False,
    ) -> None: ...

def detect(volume: np.ndarray, options: Options) -> Dict[str, Optional[np.ndarray]]: ...
def detect_slabs(
    x: int, y: int, z: int, read: Callable[[int, int], np.ndarray], options: Options
) -> Dict[str, Optional[np.ndarray]]: ...
def detect_path(path: str, options: Options) -> Tuple[Dict[str, Optional[np.ndarray]], Optional[np.ndarray]]: ...
def load(path: str) -> Tuple[np.ndarray, Optional[np.ndarray]]: ...
def write_keypoints(path: str, xyz: np.ndarray, scale: np.ndarray) -> None: ...
def read_keypoints(path: str) -> Dict[str, Optional[np.ndarray]]: ...
def write_whole_file(path: str, data: bytes) -> None: ...
def remove_abandoned_temporaries(paths: List[str]) -> int: ...
