# Extension modules of the velmora_gui package.
