#include "support/TaskClient.h"

#include "common/TaskSchedulerIds.h"

namespace tavik::test {

HRESULT GetRootFolder(ITaskService* service, ITaskFolder** folder)
{
    BSTR root = SysAllocString(L"\\");
    const HRESULT result = service->GetFolder(root, folder);
    SysFreeString(root);
    return result;
}

void NewTaskInRootFolder(ITaskFolder** folder, ITaskDefinition** definition)
{
    ITaskService* service = nullptr;
    CoCreateInstance(ids::CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, ids::IID_ITaskService,
                     reinterpret_cast<void**>(&service));
    VARIANT empty;
    VariantInit(&empty);
    service->Connect(empty, empty, empty, empty);
    GetRootFolder(service, folder);
    service->NewTask(0, definition);
    service->Release();
}

void AddExecAction(ITaskDefinition* definition, const std::wstring& program)
{
    IActionCollection* actions = nullptr;
    IAction* action = nullptr;
    IExecAction* exec = nullptr;
    definition->get_Actions(&actions);
    actions->Create(TASK_ACTION_EXEC, &action);
    action->QueryInterface(ids::IID_IExecAction, reinterpret_cast<void**>(&exec));
    BSTR path = SysAllocString(program.c_str());
    exec->put_Path(path);
    SysFreeString(path);
    exec->Release();
    action->Release();
    actions->Release();
}

}  // namespace tavik::test
