// Resource ids and texts of TavikRecord, shared by the Windows resource script and the host build.
#pragma once

#define IDS_RECORDER_TITLE 103
#define IDS_RECORDER_CLASS 109
#define IDI_RECORDER_ICON 107

#define RECORDER_TITLE_TEXT L"Vantor Tavik Recorder Window"
#define RECORDER_CLASS_TEXT L"Vantor Tavik Recorder Class"
