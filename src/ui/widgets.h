#pragma once
// The reusable pieces of the product family's windows.

#include "ui/avatars.h"
#include "ui/checkable_tree_view.h"
#include "ui/clickable_label.h"
#include "ui/contact_edit_table.h"
