// A small front end of the model page: lists, looks up one status, downloads one
// distribution and records the signals as the real page would.
import QtQuick

Item {
    property var rows: models.getDownloadableModels("")
    property var status: models.getModelInstallStatus("whisper-small", "pywhispercpp-ggml", "pywhispercpp")
    property var finished: []
    property var lastProgress: []
    property int catalogChanges: 0

    Connections {
        target: models
        function onDownloadProgress(modelId, distribution, percent, status, filename) {
            lastProgress = [modelId, distribution, percent, status, filename]
        }
        function onDownloadFinished(modelId, distribution, success, message) {
            finished = finished.concat([[modelId, distribution, success, message]])
        }
        function onModelCatalogChanged() { catalogChanges += 1 }
    }

    Component.onCompleted: models.downloadModel("whisper-small", "pywhispercpp-ggml", "pywhispercpp")
}
