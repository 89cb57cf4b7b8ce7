// The shared library has no code of its own: the subsystem libraries it is
// made of bring everything, and their public names are its interface.
