// (implementation follows)
