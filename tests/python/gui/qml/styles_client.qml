// A front end's use of the theme backend: slots called from QML, a signal received with its
// argument name.
import QtQuick

Item {
    id: root
    property string created: ""
    property var themes: []
    property var current: ({})
    property var changed: ({})
    property int listChanges: 0

    Connections {
        target: styles
        function onCurrentThemeChanged(theme) { root.changed = theme }
        function onThemeListChanged() { root.listChanges += 1 }
    }

    Component.onCompleted: {
        created = styles.createTheme({"name": "QML", "font_size": 40})
        themes = styles.getThemeList()
        styles.setCurrentTheme(created)
        current = styles.getCurrentTheme()
        styles.saveOverlayPosition(12, 34)
    }
}
