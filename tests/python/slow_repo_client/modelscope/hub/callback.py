class ProgressCallback:
    def __init__(self, filename: str, file_size: int):
        self.filename = filename
        self.file_size = file_size

    def update(self, size: int):
        pass

    def end(self):
        pass
