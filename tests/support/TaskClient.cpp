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
