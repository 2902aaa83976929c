// What a test program does as a client of the Task Scheduler, the steps every such client takes
// alike.
#pragma once
#include <windows.h>
#include <taskschd.h>

#include <string>

namespace tavik::test {

// The root folder "\" of a connected service, as GetFolder leaves it.
HRESULT GetRootFolder(ITaskService* service, ITaskFolder** folder);

// Adds to `definition` an action that runs `program`.
void AddExecAction(ITaskDefinition* definition, const std::wstring& program);

}  // namespace tavik::test
