// A front end's use of the task-history and task-template backends: a template saved, the list
// queried and paged, a task loaded, described and deleted, a duration formatted, and a
// re-transcription started with its outcome received through the signals.
import QtQuick

Item {
    id: root
    property bool saved: false
    property var templates: []
    property var page: ({})
    property var all: []
    property var detail: ({})
    property bool described: false
    property bool deleted: false
    property string duration: ""
    property string outputDir: ""
    property var progress: []
    property var finished: []
    property int listChanges: 0

    Connections {
        target: tasks
        function onTaskListChanged() { root.listChanges += 1 }
        function onRetranscribeProgress(taskId, percent, status) {
            root.progress = root.progress.concat([[taskId, percent, status]])
        }
        function onRetranscribeFinished(taskId, success, message) {
            root.finished = root.finished.concat([[taskId, success, message]])
        }
    }

    Component.onCompleted: {
        saved = presets.saveTemplate("", "Tiny", "microphone", -1, "whisper-tiny-en", "ct2",
                                     "faster-whisper", false, "microsoft", "en", "zh", 5, true)
        templates = presets.getTemplateList()
        page = tasks.queryTasks("all", "", "", 1, 2)
        all = tasks.listTasks()
        detail = tasks.loadTask("t1")
        described = tasks.setTaskDescription("t1", "从 QML")
        deleted = tasks.deleteTask("t0")
        duration = tasks.formatDurationSlot(3661.5)
        outputDir = tasks.getOutputDir()
        tasks.retranscribe("t1", false, templates[0].id)
    }
}
