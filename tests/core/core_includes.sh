#!/usr/bin/env bash
# Fails when a source of the core includes a Qt Gui or Qt Widgets header.
set -euo pipefail
core=$1
found=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](Qt(Gui|Widgets)/|Q(Application|Widget|MainWindow|Dialog|MessageBox|FileDialog|Label|PushButton|Pixmap|Image|Painter|Font|Color|GuiApplication|Icon|Screen|Window)\b)' "$core" || true)
if [ -n "$found" ]; then
    echo "The core includes Qt Gui or Qt Widgets headers:"
    echo "$found"
    exit 1
fi
echo "no Qt Gui or Qt Widgets header in $core"
