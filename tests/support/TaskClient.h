// What a test program does as a client of the Task Scheduler, the steps every such client takes
// alike.
#pragma once
#include <windows.h>
#include <taskschd.h>

#include <string>

namespace tavik::test {

// The root folder "\" of a connected service, as GetFolder leaves it.
HRESULT GetRootFolder(ITaskService* service, ITaskFolder** folder);

// A new task definition and the root folder to register it in, from a service connected to this
// machine and released again: the first steps of every registration.
void NewTaskInRootFolder(ITaskFolder** folder, ITaskDefinition** definition);

// Adds to `definition` an action that runs `program`.
void AddExecAction(ITaskDefinition* definition, const std::wstring& program);

}  // namespace tavik::test
