# Extension modules of the quarlo_whisper package.
