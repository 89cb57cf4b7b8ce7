# The extension behind the quorvex package; the package's own names are
# annotated in __init__.py.
from typing import Any, Callable, Dict, Optional, Tuple

import numpy as np

__version__: str
PATCH_SIDE: int

class Cancelled(Exception): ...

def detect(
    volume: np.ndarray,
    threads: int,
    reference: bool,
    keep_patches: bool,
    progress: Optional[Callable[[int, str, int, Optional[str]], Any]],
    check_signals: bool,
    memory_budget: int = ...,
) -> Dict[str, Optional[np.ndarray]]: ...
def detect_slabs(
    x: int,
    y: int,
    z: int,
    read: Callable[[int, int], np.ndarray],
    threads: int,
    reference: bool,
    keep_patches: bool,
    progress: Optional[Callable[[int, str, int, Optional[str]], Any]],
    check_signals: bool,
    memory_budget: int = ...,
) -> Dict[str, Optional[np.ndarray]]: ...
def detect_path(
    path: str,
    threads: int,
    reference: bool,
    keep_patches: bool,
    progress: Optional[Callable[[int, str, int, Optional[str]], Any]],
    check_signals: bool,
    memory_budget: int = ...,
) -> Tuple[Dict[str, Optional[np.ndarray]], Optional[np.ndarray]]: ...
def load(path: str) -> Tuple[np.ndarray, Optional[np.ndarray]]: ...
def write_keypoints(path: str, xyz: np.ndarray, scale: np.ndarray) -> None: ...
def read_keypoints(path: str) -> Dict[str, Optional[np.ndarray]]: ...
